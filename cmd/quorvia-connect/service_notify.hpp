#pragma once

// The service manager's notification protocol, without its library: one datagram per message
// to the AF_UNIX socket that NOTIFY_SOCKET names ("READY=1", "STATUS=...", "WATCHDOG=1",
// "STOPPING=1", one assignment a line). Nothing here ever waits: a message that the socket
// cannot take at once is not sent.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/unique_fd.hpp"

namespace quorvia::connect {

// What the environment asks for. Without a socket there is no service manager to tell.
struct NotifySettings {
  std::string socket;  // NOTIFY_SOCKET as given
  // WATCHDOG_USEC, when it is a positive number and WATCHDOG_PID, if set, is this process.
  std::optional<std::chrono::microseconds> watchdog;
};

// From the values of NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (nothing when unset) and
// this process's id.
NotifySettings parseNotifySettings(const std::optional<std::string>& socket,
                                   const std::optional<std::string>& watchdogUsec,
                                   const std::optional<std::string>& watchdogPid, pid_t self);

// The socket address of a NOTIFY_SOCKET value: an absolute path, or an abstract name written
// with a leading '@'. Nothing for anything else (empty, relative, too long, another family
// such as "vsock:").
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};
std::optional<UnixAddress> notifyAddress(std::string_view socket);

// Pings at half the watchdog's limit, so one late wake-up does not cost the process.
std::chrono::microseconds pingInterval(std::chrono::microseconds limit);

// A non-blocking datagram socket aimed at the service manager.
class ServiceNotifier {
  struct Private {};

 public:
  // Nothing when the address is unusable or no socket can be made.
  static std::unique_ptr<ServiceNotifier> Open(std::string_view socket);
  ServiceNotifier(Private, UniqueFd fd, UnixAddress to) : fd_(std::move(fd)), to_(to) {}

  // Sends one message at once; false when the socket could not take it then.
  bool Send(std::string_view message) const;

 private:
  UniqueFd fd_;
  UnixAddress to_;
};

// Calls ping every `every` on a fixed grid until ctx ends. It runs on the event loop, so a
// hung loop stops the pings and the service manager restarts the process.
asio::awaitable<void> keepPinging(Context ctx, Clock::duration every, std::function<void()> ping);

}  // namespace quorvia::connect
