#include "internal/base/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace quorvia {

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  ++state_->running;
  asio::co_spawn(ex, std::move(task), [state = state_](const std::exception_ptr& failure) {
    if (--state->running == 0) {
      for (auto* t : state->joiners) t->cancel();
    }
    if (failure) std::rethrow_exception(failure);
  });
}

asio::awaitable<Error> TaskGroup::join(const Context& ctx) const {
  const auto state = state_;
  asio::steady_timer wake(ctx.executor(), Clock::time_point::max());
  state->joiners.push_back(&wake);
  struct Unlist {
    std::shared_ptr<State> state;
    std::list<asio::steady_timer*>::iterator at;
    ~Unlist() { state->joiners.erase(at); }
  } unlist{state, std::prev(state->joiners.end())};
  auto onEnd = ctx.onDone([&wake] { wake.cancel(); });
  // Checking and starting the wait happen in one stretch of the loop, so no wake is lost.
  while (state->running > 0 && !ctx.done()) {
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (state->running > 0) co_return ctx.err();
  co_return Error();
}

}  // namespace quorvia
