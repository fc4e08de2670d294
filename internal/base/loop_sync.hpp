#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>

#include "internal/base/context.hpp"

// Waiting on the one event-loop thread. Nothing here blocks a thread: a waiter parks on its own
// timer, and whatever it waits for cancels that timer. After each wake the waiter inspects the
// state it waits for, so a wake-up that arrives while nobody waits is never needed.
namespace quorvia {

// Wakes every timer registered with it.
class Notifier {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<std::list<asio::steady_timer*>> l,
                 std::list<asio::steady_timer*>::iterator it)
        : list_(std::move(l)), it_(it) {}
    Registration(Registration&& o) noexcept : list_(std::move(o.list_)), it_(o.it_) {
      o.list_.reset();
    }
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration() {
      if (auto l = list_.lock()) l->erase(it_);
    }

   private:
    std::weak_ptr<std::list<asio::steady_timer*>> list_;
    std::list<asio::steady_timer*>::iterator it_;
  };

  [[nodiscard]] Registration add(asio::steady_timer& t) {
    timers_->push_back(&t);
    return Registration(timers_, std::prev(timers_->end()));
  }
  void notifyAll() {
    for (auto* t : *timers_) t->cancel();
  }

 private:
  std::shared_ptr<std::list<asio::steady_timer*>> timers_ =
      std::make_shared<std::list<asio::steady_timer*>>();
};

// A signal with one slot: raising a full slot does nothing, taking empties it.
class Signal {
 public:
  void raise() {
    full_ = true;
    n_.notifyAll();
  }
  bool take() { return std::exchange(full_, false); }
  bool full() const { return full_; }
  Notifier& notifier() { return n_; }

 private:
  bool full_ = false;
  Notifier n_;
};

// A signal that fires once and stays fired.
class Event {
 public:
  void fire() {
    if (fired_) return;
    fired_ = true;
    n_.notifyAll();
  }
  bool fired() const { return fired_; }
  Notifier& notifier() { return n_; }

 private:
  bool fired_ = false;
  Notifier n_;
};

// Parks a coroutine until a registered notifier wakes it, the context ends or the deadline
// passes. Use: register, then loop { check state; if (!co_await park()) timed out; }.
class Parking {
 public:
  Parking(const Context& ctx, Clock::time_point deadline)
      : timer_(ctx.executor(), deadline), ctxSub_(ctx.onDone([this] { timer_.cancel(); })) {}
  [[nodiscard]] Notifier::Registration watch(Notifier& n) { return n.add(timer_); }
  // Also wakes when a second context ends.
  [[nodiscard]] Subscription watch(const Context& other) {
    return other.onDone([this] { timer_.cancel(); });
  }
  bool expired() const { return Clock::now() >= timer_.expiry(); }
  // False once the deadline has passed.
  asio::awaitable<bool> park() {
    if (expired()) co_return false;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !expired();
  }

 private:
  asio::steady_timer timer_;
  Subscription ctxSub_;
};

}  // namespace quorvia
