/*
 * Implements a tree of cancellable contexts on shared state. Deriving a context registers a
 * callback with the parent that ends the child. Whether the end comes from cancel, a timer or the
 * parent, it goes through ContextState::finish, which records the reason once and then runs the
 * registered callbacks. Parent and child refer to each other weakly, so neither keeps the other
 * alive.
 */
#include "internal/base/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <vector>

namespace quorvia {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  std::optional<Clock::time_point> deadline;
  Error err;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because id 0 marks a Subscription that holds nothing.
  std::uint64_t nextId = 1;
  std::unique_ptr<asio::steady_timer> timer;
  Subscription parentLink;

  std::uint64_t add(std::function<void()> fn) {
    auto id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // The first reason wins. err is set before the callbacks run, so one that calls onDone on this
  // context is answered at once instead of adding to the map. The map is ordered by id, so
  // callbacks run in order of registration.
  void finish(Error why) {
    if (err) return;
    err = std::move(why);
    if (timer) timer->cancel();
    parentLink.reset();
    // Callbacks may drop subscriptions (even their own), so run them from a detached copy.
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, fn] : pending) fn();
  }
};

}  // namespace detail

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  if (auto s = state_.lock(); s && id_ != 0) s->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background(asio::any_io_executor ex) {
  return Context(std::make_shared<detail::ContextState>(std::move(ex)));
}

Context Context::withCancel() const {
  auto child = std::make_shared<detail::ContextState>(s_->ex);
  child->deadline = s_->deadline;
  if (s_->err) {
    child->err = s_->err;
    return Context(child);
  }
  std::weak_ptr<detail::ContextState> weak = child;
  std::weak_ptr<detail::ContextState> parent = s_;
  // The parent stores this callback itself, so a strong pointer to the parent would form a cycle.
  // Handing on the parent's err lets the child report a deadline that ended its parent.
  auto id = s_->add([weak, parent] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) c->finish(p->err);
  });
  child->parentLink = Subscription(s_, id);
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  auto& st = *child.s_;
  if (st.err) return child;
  // With a parent deadline 5 s away and 8 s requested, the child keeps 5 s and needs no timer: the
  // parent link ends it.
  if (st.deadline && *st.deadline <= deadline) return child;  // the parent ends first anyway
  st.deadline = deadline;
  if (deadline <= Clock::now()) {
    st.finish(ContextEnded{true});
    return child;
  }
  st.timer = std::make_unique<asio::steady_timer>(st.ex, deadline);
  std::weak_ptr<detail::ContextState> weak = child.s_;
  st.timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->finish(ContextEnded{true});
  });
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const {
  s_->finish(ContextEnded{false});
}
bool Context::done() const {
  return static_cast<bool>(s_->err);
}
Error Context::err() const {
  return s_->err;
}
bool Context::deadlineExceeded() const {
  const ContextEnded* ended = s_->err.contextEnded();
  return ended != nullptr && ended->deadline;
}
std::optional<Clock::time_point> Context::deadline() const {
  return s_->deadline;
}
const asio::any_io_executor& Context::executor() const {
  return s_->ex;
}

Subscription Context::onDone(std::function<void()> fn) const {
  if (s_->err) {
    fn();
    return {};
  }
  return Subscription(s_, s_->add(std::move(fn)));
}

asio::awaitable<void> Context::wait() const {
  if (done()) co_return;
  asio::steady_timer timer(s_->ex, Clock::time_point::max());
  // Declared after timer and so destroyed before it, which keeps the callback from outliving the
  // timer it refers to.
  auto sub = onDone([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// onDone may call back at once, so signal_ has to be declared ahead of sub_ to exist by then.
CancelOn::CancelOn(const Context& ctx)
    : sub_(ctx.onDone([this] { signal_.emit(asio::cancellation_type::terminal); })) {}

}  // namespace quorvia
