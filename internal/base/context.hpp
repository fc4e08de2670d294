#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"

namespace quorvia {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Ends a registration made with Context::onDone when it goes out of scope.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// A cancellation signal that may carry a deadline. Contexts derive from one another: ending a
// parent ends every child. A Context is a cheap handle; all handles of one context share its
// state, and the context lives while any handle does. Contexts belong to the one event-loop
// thread and are never touched from another.
class Context {
 public:
  // A root that ends only when cancelled.
  static Context background(asio::any_io_executor ex);

  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and its children with kContextCanceled; later calls do nothing.
  void cancel() const;

  bool done() const;
  // Empty while the context runs; kContextCanceled or kContextDeadline once it has ended.
  Error err() const;
  bool deadlineExceeded() const;
  std::optional<Clock::time_point> deadline() const;
  const asio::any_io_executor& executor() const;

  // Calls fn once when the context ends; at once if it already has. The call stops being
  // pending when the returned Subscription is destroyed.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  // Completes when the context ends (or when the awaiting coroutine is cancelled).
  asio::awaitable<void> wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels the asio operations bound to it when a context ends. Keep it alive across the
// operations it guards, for example as a local of the coroutine that awaits them:
//   CancelOn cancel(ctx);
//   auto [ec, n] = co_await sock.async_read_some(buf,
//   cancel.bind(asio::as_tuple(asio::use_awaitable)));
class CancelOn {
 public:
  explicit CancelOn(const Context& ctx);
  CancelOn(const CancelOn&) = delete;
  CancelOn& operator=(const CancelOn&) = delete;

  template <class Token>
  auto bind(Token token) {
    return asio::bind_cancellation_slot(signal_.slot(), std::move(token));
  }

 private:
  asio::cancellation_signal signal_;
  Subscription sub_;
};

}  // namespace quorvia
