#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "tools/devstack/http.hpp"

// The cloud instance's web interface as the stack plays it: a page under "/Kelvara/web/" and a
// WebSocket echo at "/Kelvara/web/echo". Reached only through "web" streams of the pool relay.
namespace quorvia::devstack {

inline constexpr const char* kWebRoot = "/Kelvara/web/";
inline constexpr const char* kEchoPath = "/Kelvara/web/echo";
// The page's title; tests look for it.
inline constexpr const char* kWebTitle = "Kelvara (Entwicklungsinstanz)";

class WebServer {
 public:
  // Listens on 127.0.0.1 with a free port; serving starts with the executor's event loop.
  static Result<std::unique_ptr<WebServer>> Start(const asio::any_io_executor& ex);
  explicit WebServer(tcp::acceptor acceptor);
  std::uint16_t port() const { return port_; }
  void close();

 private:
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// The page itself, for the handler and for tests.
std::string webPage();

}  // namespace quorvia::devstack
