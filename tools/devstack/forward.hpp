#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/error.hpp"
#include "tools/devstack/http.hpp"

// Plain TCP forwarding between loopback ports, within the stack's own network namespace or
// into a named one (a simulated site network whose loopback is not the host's).
namespace quorvia::devstack {

// A thread that lives in a named network namespace and makes sockets there; a socket keeps the
// namespace it was made in, whichever thread uses it later.
class NetnsSockets {
 public:
  static Result<std::unique_ptr<NetnsSockets>> Open(const std::string& name);
  ~NetnsSockets();
  NetnsSockets(const NetnsSockets&) = delete;
  NetnsSockets& operator=(const NetnsSockets&) = delete;

  // A TCP socket listening on 127.0.0.1:port inside the namespace (start-up only: it waits for
  // the namespace's thread).
  Result<int> listen(std::uint16_t port);
  // A fresh, unconnected TCP socket inside the namespace.
  asio::awaitable<Result<int>> socket();
  // The namespace's table of IPv4 TCP sockets, as /proc/net/tcp shows it.
  asio::awaitable<std::string> tcpTable();

 private:
  NetnsSockets() = default;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Makes a connected socket to the forwarding destination, or nothing when it cannot be reached.
using Dial = std::function<asio::awaitable<std::optional<tcp::socket>>()>;

// Connects to 127.0.0.1:port in the stack's own namespace.
Dial dialLoopback(asio::any_io_executor ex, std::uint16_t port);
// Connects to 127.0.0.1:port inside the namespace of `ns`.
Dial dialInto(asio::any_io_executor ex, NetnsSockets& ns, std::uint16_t port);

// Accepts on a listening socket and copies every connection both ways to what `dial` returns,
// passing half-closes on. Lives until close() or the end of its event loop.
class Forwarder {
 public:
  Forwarder(tcp::acceptor acceptor, Dial dial);
  void close();
  std::uint16_t port() const { return port_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// The loopback TCP listeners (127.0.0.1 or any address) in a /proc/net/tcp table.
std::set<std::uint16_t> loopbackListeners(const std::string& table);

// Keeps every loopback listener inside a namespace reachable at the same port on the host's
// loopback, so that programs there (which check their own "127.0.0.1:PORT" Host) can be opened
// from the host's browser. Ports in `skip` are left alone; `note` hears each port it mirrors or
// cannot mirror.
class Mirror {
 public:
  Mirror(asio::any_io_executor ex, NetnsSockets& ns, std::set<std::uint16_t> skip,
         std::function<void(const std::string&)> note);
  void close();

 private:
  asio::awaitable<void> run();
  void update(const std::set<std::uint16_t>& ports);

  asio::any_io_executor ex_;
  NetnsSockets& ns_;
  std::set<std::uint16_t> skip_;
  std::function<void(const std::string&)> note_;
  std::map<std::uint16_t, std::unique_ptr<Forwarder>> active_;
  std::set<std::uint16_t> failed_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

}  // namespace quorvia::devstack
