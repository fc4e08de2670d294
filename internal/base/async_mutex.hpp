#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quorvia {

// A mutual exclusion for coroutines on one event-loop thread, for sections that wait on the
// network while they hold it (one polling cycle, one writer on a WebSocket). Sections without
// suspension points need no lock at all on the one thread. Waiters are served in arrival order.
class AsyncMutex {
 public:
  // Releases the mutex it holds when destroyed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    bool owns() const { return m_ != nullptr; }
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex; fails with the context's error when it ends first.
  asio::awaitable<Result<Guard>> lock(const Context& ctx);
  // Takes the mutex only when it is free at once.
  Guard tryLock();
  bool locked() const { return locked_; }

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  // A waiter's place in the queue, left on every way out of lock(): also when the waiting
  // coroutine frame is destroyed without being resumed (its event loop torn down).
  class Enlisted {
   public:
    Enlisted(AsyncMutex& m, Waiter& w);
    ~Enlisted();
    Enlisted(const Enlisted&) = delete;
    Enlisted& operator=(const Enlisted&) = delete;
    void resumed() { resumed_ = true; }

   private:
    AsyncMutex& m_;
    Waiter& w_;
    std::list<Waiter*>::iterator pos_;
    bool resumed_ = false;
  };

  void unlock();

  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace quorvia
