/*
 * Connects the HTTP server to the controller. controlHandler starts serveControl for each request,
 * which converts it with toAppRequest and awaits the controller's response; a failed conversion
 * becomes a 400. Targets are split before they are decoded, and bodies stay unread until the
 * controller asks for them. instanceProxies supplies the controller with a factory for its
 * proxies.
 */
#include "cmd/quorvia-connect/control_server.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "internal/app/session.hpp"
#include "internal/base/descriptor_limit.hpp"

namespace quorvia::connect {
namespace {

constexpr const char* kBadTargetText = "invalid request target";

std::optional<unsigned> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Percent-decoding of a path: every "%" must start a two-digit escape; "+" stays as it is.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: in "%4" the index i + 2 equals the size and the target is
    // rejected, while "%41" passes.
    if (i + 2 >= s.size()) return Error(kBadTargetText);
    auto hi = hexValue(s[i + 1]);
    auto lo = hexValue(s[i + 2]);
    if (!hi || !lo) return Error(kBadTargetText);
    // "%2F" gives (2 << 4) | 15 = 47, a slash, which can no longer be told from a separator in the
    // decoded path.
    out += static_cast<char>((*hi << 4) | *lo);
    i += 2;
  }
  return out;
}

poolapp::Response badRequest() {
  poolapp::Response res{boost::beast::http::status::bad_request, 11};
  res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "400 Bad Request";
  // Tells the client that the connection closes after this answer.
  res.keep_alive(false);
  return res;
}

// The coroutine holds its own share of the controller, but `req` is a reference and must stay
// alive until the coroutine has finished, since the converted request reads its body through it.
asio::awaitable<poolapp::Response> serveControl(std::shared_ptr<poolapp::App> app,
                                                const httpd::Request& req, Context ctx) {
  auto converted = toAppRequest(req);
  if (!converted.ok()) co_return badRequest();
  co_return co_await app->ServeHTTP(std::move(converted.value), std::move(ctx));
}

}  // namespace

httpd::Limits controlLimits() {
  using std::chrono::seconds;
  httpd::Limits l;
  l.readHeader = seconds(5);
  l.readRequest = seconds(10);
  l.writeResponse = seconds(15);
  l.idle = seconds(30);
  l.maxHeaderBytes = 8192;
  l.maxConnections = connectionLimit(kControlConnections, descriptorLimit());
  return l;
}

Result<Target> splitTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  std::string_view path;
  std::string_view query;
  if (target.starts_with('/')) {
    // Cutting at the first raw "?" before decoding keeps an escaped one in the path: "/a%3Fb?c=1"
    // gives path "/a?b" and query "c=1". Without a "?" the whole target is the path.
    auto q = target.find('?');
    path = target.substr(0, q);
    if (q != std::string_view::npos) query = target.substr(q + 1);
  } else {
    // Absolute form, as a proxy would send it.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return Error(kBadTargetText);
    path = url->encoded_path();
    query = url->encoded_query();
  }
  auto decoded = unescapePath(path);
  if (!decoded.ok()) return decoded.err;
  return Target{std::move(decoded.value), std::string(query)};
}

Result<poolapp::Request> toAppRequest(const httpd::Request& req) {
  auto target = splitTarget(req.target());
  if (!target.ok()) return target.err;
  poolapp::Request out;
  out.method = std::string(req.header.method_string());
  out.path = std::move(target.value.path);
  out.query = std::move(target.value.query);
  for (const auto& f : req.header) out.headers.insert(f.name_string(), f.value());
  // Reads nothing yet: the controller calls this when it wants the body and passes its own size
  // limit.
  out.body = [&req](std::size_t limit) { return req.readBody(limit); };
  return out;
}

httpd::Handler controlHandler(std::shared_ptr<poolapp::App> app) {
  // The handler shares ownership of the controller, which therefore lives at least as long as the
  // handler.
  return
      [app](const httpd::Request& req, const Context& ctx) { return serveControl(app, req, ctx); };
}

poolapp::ProxyFactory instanceProxies() {
  // Nothing is created until the controller calls the factory. An error from NewInstanceProxy is
  // passed on, and a proxy is wrapped to fit the controller's interface.
  return [](asio::any_io_executor ex,
            poolapp::StreamOpener opener) -> Result<std::shared_ptr<poolapp::Proxy>> {
    auto proxy = app::NewInstanceProxy(std::move(ex), std::move(opener));
    if (!proxy.ok()) return proxy.err;
    return poolapp::adaptProxy(std::move(proxy.value));
  };
}

}  // namespace quorvia::connect
