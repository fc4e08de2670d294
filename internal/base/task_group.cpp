/*
 * Counts running coroutines in a group and its ancestors, and lets a joiner sleep until its
 * group's count is zero.
 */
#include "internal/base/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace quorvia {

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // Counted before co_spawn, so a join right after this call already waits for the task.
  for (auto* s = state_.get(); s; s = s->parent.get()) ++s->running;
  asio::co_spawn(ex, std::move(task), [state = state_](const std::exception_ptr& failure) {
    for (auto* s = state.get(); s; s = s->parent.get()) {
      if (--s->running == 0) s->ended.notifyAll();
    }
    // Rethrown only after the counts drop, so joiners are notified even when a task throws.
    if (failure) std::rethrow_exception(failure);
  });
}

asio::awaitable<Error> TaskGroup::join(const Context& ctx) const {
  const auto state = state_;
  Parking wait(ctx, Clock::time_point::max());
  auto onEnded = wait.watch(state->ended);
  while (state->running > 0 && !ctx.done()) co_await wait.park();
  if (state->running > 0) co_return ctx.err();
  co_return Error();
}

}  // namespace quorvia
