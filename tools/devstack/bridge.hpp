#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/support/relay_double.hpp"
#include "tools/devstack/http.hpp"

// Carries the connector's "web" streams from the relay to the instance's web server: each
// stream becomes one TCP connection to 127.0.0.1:webPort, bytes flow both ways and half-closes
// are passed on. Built on the relay's frame hook and stream calls; the relay answers the "open"
// with "ready" and keeps the credit windows itself, so a bridged stream gets the stream window
// agreed on its connection without the bridge counting anything.
namespace quorvia::devstack {

class WebBridge {
 public:
  // Installs itself on `relay` (serve("web") and onFrame); bridge work runs on `ex`.
  WebBridge(asio::any_io_executor ex, testing::RelayDouble& relay, std::uint16_t webPort);
  // Detaches from the relay and drops every bridged connection.
  void close();
  std::size_t open() const { return links_.size(); }

 private:
  struct Link;
  void onOpen(const std::string& id);
  void onData(const std::string& id, std::string bytes);
  void onEnd(const std::string& id);
  void onClose(const std::string& id);
  void flush(const std::shared_ptr<Link>& link);
  asio::awaitable<void> connect(std::shared_ptr<Link> link);
  asio::awaitable<void> pump(std::shared_ptr<Link> link);
  void forget(const std::string& id);

  asio::any_io_executor ex_;
  testing::RelayDouble& relay_;
  std::uint16_t webPort_;
  std::map<std::string, std::shared_ptr<Link>> links_;  // touched on ex_ only
  // Cleared by close(); work already handed to ex_ checks it before touching the bridge.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvia::devstack
