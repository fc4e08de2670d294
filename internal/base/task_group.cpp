#include "internal/base/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace quorvia {

void TaskGroup::arrive(State& state) {
  for (auto* s = &state; s; s = s->parent.get()) ++s->running;
}

// Takes the state by value: the idle call may free the group's owner, and with it the group.
void TaskGroup::leave(std::shared_ptr<State> state) {
  for (auto* s = state.get(); s; s = s->parent.get()) {
    if (--s->running > 0) continue;
    s->ended.notifyAll();
    if (auto idle = std::exchange(s->idle, {})) idle();
  }
}

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  arrive(*state_);
  asio::co_spawn(ex, std::move(task), [state = state_](const std::exception_ptr& failure) {
    leave(state);
    if (failure) std::rethrow_exception(failure);
  });
}

TaskGroup::Ticket TaskGroup::enter() const {
  arrive(*state_);
  for (auto* s = state_.get(); s; s = s->parent.get()) ++s->tickets;
  return Ticket(state_);
}

void TaskGroup::whenIdle(std::function<void()> f) {
  if (state_->running > 0) {
    state_->idle = std::move(f);
    return;
  }
  f();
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
