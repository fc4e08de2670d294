#include "cmd/quorvia-connect/service_notify.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "internal/base/ticker.hpp"

namespace quorvia::connect {
namespace {

// A whole decimal number without sign, or nothing.
template <class T>
std::optional<T> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  T v{};
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || at != end) return std::nullopt;
  return v;
}

}  // namespace

NotifySettings parseNotifySettings(const std::optional<std::string>& socket,
                                   const std::optional<std::string>& watchdogUsec,
                                   const std::optional<std::string>& watchdogPid, pid_t self) {
  NotifySettings s;
  if (!socket || socket->empty()) return s;
  s.socket = *socket;
  // The limit is meant for one process; a child that inherited it must not ping for it.
  if (watchdogPid) {
    auto pid = decimal<long long>(watchdogPid);
    if (!pid || *pid != static_cast<long long>(self)) return s;
  }
  auto usec = decimal<unsigned long long>(watchdogUsec);
  if (usec && *usec > 0 &&
      *usec <= static_cast<unsigned long long>(std::chrono::microseconds::max().count())) {
    s.watchdog = std::chrono::microseconds(static_cast<std::int64_t>(*usec));
  }
  return s;
}

std::optional<UnixAddress> notifyAddress(std::string_view socket) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  const bool abstract = socket.starts_with('@');
  if (socket.size() < 2 || (!abstract && !socket.starts_with('/'))) return std::nullopt;
  // A path keeps room for its terminating NUL; an abstract name is all its bytes, without one.
  if (socket.size() + (abstract ? 0 : 1) > sizeof a.addr.sun_path) return std::nullopt;
  std::memcpy(a.addr.sun_path, socket.data(), socket.size());
  if (abstract) a.addr.sun_path[0] = '\0';
  a.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));
  return a;
}

std::chrono::microseconds pingInterval(std::chrono::microseconds limit) {
  return limit / 2;
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::Open(std::string_view socket) {
  auto to = notifyAddress(socket);
  if (!to) return nullptr;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  return std::make_unique<ServiceNotifier>(Private{}, std::move(fd), *to);
}

bool ServiceNotifier::Send(std::string_view message) const {
  for (;;) {
    // The socket API takes the generic address type.
    const ssize_t n =
        ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to_.addr), to_.length);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(message.size());
  }
}

asio::awaitable<void> keepPinging(Context ctx, Clock::duration every, std::function<void()> ping) {
  // On a grid, so that a slow wake-up neither pushes the later pings back nor sends a burst.
  Ticker ticker(ctx, every);
  while (co_await ticker.wait()) ping();
}

}  // namespace quorvia::connect
