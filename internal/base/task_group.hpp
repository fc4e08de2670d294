#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/loop_sync.hpp"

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
  // A group of one task's own helpers: its tasks count in `parent` too, so the parent's owner
  // waits for them as well, while the task joins just its own.
  static TaskGroup nestedIn(const TaskGroup& parent) { return TaskGroup(parent.state_); }

  // Starts the task on ex, never inside this call. A task that throws is a fault of the
  // program: the exception leaves the event loop's run().
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // Tasks spawned and not yet returned.
  std::size_t size() const { return state_->running; }
  // Completes once no task is running, tasks spawned meanwhile included; with ctx's error when
  // ctx ends first.
  asio::awaitable<Error> join(const Context& ctx) const;
  // Wakes its watchers each time the last running task returns.
  Notifier& ended() const { return state_->ended; }

 private:
  struct State {
    std::size_t running = 0;
    Notifier ended;  // wakes the joiners once `running` reaches zero
    std::shared_ptr<State> parent;
  };
  explicit TaskGroup(std::shared_ptr<State> parent)
      : state_(std::make_shared<State>(State{0, Notifier(), std::move(parent)})) {}

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvia
