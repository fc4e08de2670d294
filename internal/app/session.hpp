#pragma once

// The instance UI proxy: a second loopback web server that admits the local browser once by
// token and cookie and forwards its requests to the cloud instance's web interface, each over a
// fresh stream from the opener.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/conn.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/task_group.hpp"
#include "internal/httpd/server.hpp"

namespace quorvia::app {

// Returns a connection to the instance's web service (a pool stream for "web"), or an error
// when there is no pool session.
using StreamOpener = std::function<asio::awaitable<Result<std::unique_ptr<Conn>>>(const Context&)>;

inline const char* const kTunnelDownText = "Instanz-Tunnel nicht verbunden. Kein Fallback.";
inline const char* const kDeniedText = "Denied";

// Browsers served at once: a few connections per page, and room for several tabs; at most an
// eighth of the process's descriptors (connectionLimit).
inline constexpr std::size_t kMaxConnections = 128;
// Cookie values kept valid at once; every "/_auth" draws one.
inline constexpr std::size_t kMaxIssuedCookies = 32;

// The session cookie's values that "/_auth" handed out, each 64 hex digits from 32 random bytes.
// Past kMaxIssuedCookies the oldest is forgotten: the browser that holds it is refused until it
// opens the launch URL again.
class IssuedCookies {
 public:
  Result<std::string> issue();
  // Compares with every issued value in constant time.
  bool accepts(std::string_view value) const;

 private:
  std::deque<std::string> values_;
};

struct uiProxy {
  std::string host;    // "127.0.0.1:" + port
  std::string token;   // 64 lower-case hex digits
  std::string cookie;  // "quorvia_ui_" + the first 12 digits of token
  std::unique_ptr<httpd::Server> server;
  TaskGroup tasks;  // the server's accept loop

  std::string launchURL() const { return "http://" + host + "/#" + token; }
};

class InstanceProxy {
 public:
  std::string LaunchURL() const { return proxy->launchURL(); }
  // Closes the listener and every open connection except those already carrying an upgraded
  // protocol. Safe to call more than once.
  Error Close() { return proxy->server->Close(); }
  // Closes as Close does and waits until the accept loop has returned; with ctx's error when
  // ctx ends first.
  asio::awaitable<Error> Shutdown(const Context& ctx);

  std::unique_ptr<uiProxy> proxy;
};

// Opens the listener on 127.0.0.1:0, draws the token and starts serving on `ex`.
Result<std::unique_ptr<uiProxy>> newUIProxy(asio::any_io_executor ex, StreamOpener opener);
Result<std::unique_ptr<InstanceProxy>> NewInstanceProxy(asio::any_io_executor ex,
                                                        StreamOpener opener);

// The reading steps of the front handler, apart from any connection.

// The value of the first cookie called `name` in the request's Cookie fields, without one pair
// of surrounding double quotes; nullopt when no cookie has that name.
std::optional<std::string_view> findCookie(const httpd::http::fields& f, std::string_view name);

// What the front handler does with a request target, decided on its decoded path: the proxy's
// own page, script or sign-in, or forwarding to the instance. nullopt for a target that is not
// in origin form, which is refused.
enum class Route { bootstrapPage, bootstrapScript, auth, forward };
std::optional<Route> routeOf(std::string_view target);

// The texts the proxy serves itself.
extern const std::string_view kBootstrapPage;
extern const std::string_view kBootstrapScript;

}  // namespace quorvia::app
