#include "internal/base/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvia {

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock(const Context& ctx) {
  if (ctx.done()) co_return ctx.err();
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  Waiter me{&timer};
  Enlisted enlisted(*this, me);
  {
    CancelOn cancel(ctx);
    co_await timer.async_wait(cancel.bind(asio::as_tuple(asio::use_awaitable)));
  }
  enlisted.resumed();
  // unlock() hands the mutex over directly, so a grant wins over a context that ended in
  // the same turn of the loop.
  if (me.granted) co_return Guard(this);
  co_return ctx.done() ? ctx.err() : Error(ContextEnded{false});
}

AsyncMutex::Enlisted::Enlisted(AsyncMutex& m, Waiter& w)
    : m_(m), w_(w), pos_(m.waiters_.insert(m.waiters_.end(), &w)) {}

AsyncMutex::Enlisted::~Enlisted() {
  if (!w_.granted) {
    m_.waiters_.erase(pos_);
  } else if (!resumed_) {
    // Granted, but the waiting frame was destroyed before it could take the mutex: pass it on.
    m_.unlock();
  }
}

AsyncMutex::Guard AsyncMutex::tryLock() {
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer->cancel();
}

}  // namespace quorvia
