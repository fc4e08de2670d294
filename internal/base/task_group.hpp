#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <list>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quorvia {

// The coroutines one owner starts, on the one event-loop thread. A task is counted from spawn
// until it returns. An owner that closes ends the context its tasks wait on and then awaits
// join(), so nothing it started outlives its close.
//
// The count lives in shared storage: a task that ends after its group is gone (a coroutine
// frame destroyed with the event loop) touches only that storage.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on ex, never inside this call. A task that throws is a fault of the
  // program: the exception leaves the event loop's run().
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // Tasks spawned and not yet returned.
  std::size_t size() const { return state_->running; }
  // Completes once no task is running, tasks spawned meanwhile included; with ctx's error when
  // ctx ends first.
  asio::awaitable<Error> join(const Context& ctx) const;

 private:
  struct State {
    std::size_t running = 0;
    std::list<asio::steady_timer*> joiners;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvia
