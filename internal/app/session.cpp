#include "internal/app/session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

#include "internal/base/crypto.hpp"
#include "internal/base/descriptor_limit.hpp"
#include "internal/base/encoding.hpp"

namespace quorvia::app {

namespace http = httpd::http;
namespace beast = httpd::beast;
using namespace std::chrono_literals;

// Served without a cookie, since the browser has none before the script has run.
const std::string_view kBootstrapPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"de\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Kelvara verbinden</title>\n"
    "</head>\n"
    "<body>\n"
    "<p>Instanz-Verbindung wird geöffnet …</p>\n"
    "<script src=\"/_bootstrap.js\"></script>\n"
    "</body>\n"
    "</html>\n";

// The token travels after the "#", a part browsers do not send to a server, so the script has to
// post it itself. It is taken out of the address bar before the request, and "Local " must match
// the prefix that front compares. On success the browser moves on to a forwarded path, now with
// the cookie set by signIn.
const std::string_view kBootstrapScript =
    "(async function () {\n"
    "  const href = window.location.href;\n"
    "  const hash = href.indexOf(\"#\");\n"
    "  const token = hash < 0 ? \"\" : href.slice(hash + 1);\n"
    "  window.history.replaceState(null, \"\", \"/\");\n"
    "  let ok = false;\n"
    "  try {\n"
    "    const res = await fetch(\"/_auth\", {\n"
    "      method: \"POST\",\n"
    "      headers: { Authorization: \"Local \" + token },\n"
    "      credentials: \"same-origin\",\n"
    "    });\n"
    "    ok = res.ok;\n"
    "  } catch (e) {\n"
    "    ok = false;\n"
    "  }\n"
    "  if (ok) {\n"
    "    window.location.replace(\"/Kelvara/web/\");\n"
    "  } else {\n"
    "    document.body.textContent = \"Zugang abgelaufen. Erneut aus der App öffnen.\";\n"
    "  }\n"
    "})();\n";

namespace {

// Makes asynchronous calls return their error code as the first tuple element instead of throwing,
// so every result has to be checked by hand.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyChunk = 32 * 1024;
// 1 << 20 is 1048576 bytes; a longer answer header makes the read in forward fail, and the browser
// gets the 502 text.
constexpr std::uint32_t kUpstreamHeaderLimit = 1 << 20;

// Never forwarded in either direction: they describe one hop, not the exchange.
constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

// Credentials of the browser that the instance must never see, and forwarding headers that
// only the proxy sets (every X-Forwarded-* field too, see forwardingField).
constexpr std::array<std::string_view, 5> kStrippedRequest = {"Host", "Authorization", "Cookie",
                                                              "Forwarded", "X-Real-IP"};

// What the front handler needs; shared with every connection. Only the issued cookies change,
// on the one event-loop thread.
struct Front {
  std::string host;
  std::string token;
  // The name of the cookie, not its value; the accepted values are in issued.
  std::string cookie;
  IssuedCookies issued;
  // Called once for every forwarded request; streams are not reused.
  StreamOpener opener;
  asio::any_io_executor ex;
};

// Compares without regard to case, as header names require.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

// True when one of the Connection fields names `name` as a token.
bool connectionNames(const http::fields& f, std::string_view name) {
  // Beast keeps fields of the same name next to each other, so stepping on from the first match
  // until the name changes visits every Connection field.
  for (auto it = f.find(http::field::connection);
       it != f.end() && it->name() == http::field::connection; ++it) {
    for (auto token : http::token_list(it->value())) {
      if (beast::iequals(token, name)) return true;
    }
  }
  return false;
}

// Besides the fixed list, a sender may declare further fields as hop-by-hop: with "Connection:
// close, X-Foo", X-Foo is dropped as well.
bool hopByHop(const http::fields& f, std::string_view name) {
  return listed(kHopByHop, name) || connectionNames(f, name);
}

// A browser could claim any client address or host in these; the instance hears only the
// proxy's own X-Forwarded-For.
bool forwardingField(std::string_view name) {
  // The prefix has 12 characters, so "x-forwarded-host" matches on its first 12, whatever follows
  // and in any case.
  constexpr std::string_view prefix = "X-Forwarded-";
  return listed(kStrippedRequest, name) ||
         (name.size() >= prefix.size() && beast::iequals(name.substr(0, prefix.size()), prefix));
}

// The only value of a field; nullopt when it is absent, and "" plus false when repeated.
struct Single {
  bool present = false;
  bool unique = true;
  std::string_view value;
};
// For a repeated field, value holds the first occurrence, so a caller that needs certainty must
// test unique too. The view points into f and must not outlive it.
Single single(const http::fields& f, http::field name) {
  Single s;
  s.present = f.count(name) > 0;
  s.unique = f.count(name) <= 1;
  if (s.present) s.value = f.find(name)->value();
  return s;
}

// Every answer built here starts from these fields, including forwarded ones through
// browserHeader.
http::response_header<> securityHeaders(http::status status) {
  http::response_header<> h;
  h.version(11);
  h.result(status);
  h.set(http::field::cache_control, "no-store");
  h.set("Referrer-Policy", "same-origin");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "frame-ancestors 'self'");
  return h;
}

asio::awaitable<void> answer(httpd::Exchange& ex, http::status status, std::string_view contentType,
                             std::string_view body) {
  http::response<http::string_body> res(securityHeaders(status));
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::string(body);
  co_await ex.respond(std::move(res));
}

asio::awaitable<void> plainText(httpd::Exchange& ex, http::status status, std::string_view text) {
  co_await answer(ex, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

asio::awaitable<void> deny(httpd::Exchange& ex) {
  co_await plainText(ex, http::status::forbidden, kDeniedText);
}

asio::awaitable<void> tunnelDown(httpd::Exchange& ex) {
  co_await plainText(ex, http::status::bad_gateway, kTunnelDownText);
}

// With required set, a missing Origin is refused; without it, absence passes, because browsers
// send no Origin on ordinary navigation. A repeated or foreign Origin fails in both cases.
bool originAllowed(const Front& front, const http::fields& f, bool required) {
  auto origin = single(f, http::field::origin);
  if (!origin.present) return !required;
  return origin.unique && origin.value == "http://" + front.host;
}

std::string clientIP(std::string_view remote) {
  auto colon = remote.rfind(':');
  auto ip = remote.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return std::string(ip);
}

// The protocol a request asks to switch to, empty when it asks for none.
std::string upgradeType(const http::fields& f) {
  // An Upgrade field counts only if Connection names it too; otherwise the request is forwarded as
  // an ordinary one.
  if (!connectionNames(f, "upgrade")) return {};
  return std::string(single(f, http::field::upgrade).value);
}

// The target is passed on exactly as received, escapes included; routeOf decodes only its own
// copy. Content-Length is left out here because sendRequest sets the framing from what the server
// parsed.
http::request_header<> upstreamRequest(const Front& front, const httpd::Request& req,
                                       const std::string& upgrade) {
  http::request_header<> out;
  out.version(11);
  out.method_string(req.header.method_string());
  out.target(req.header.target());
  out.set(http::field::host, front.host);
  for (const auto& f : req.header) {
    if (forwardingField(f.name_string()) || hopByHop(req.header, f.name_string()) ||
        f.name() == http::field::content_length) {
      continue;
    }
    // insert keeps repeated fields, where set would leave only the last one.
    out.insert(f.name_string(), f.value());
  }
  if (!upgrade.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upgrade);
  } else {
    // One stream carries one request, so the instance may mark the end of an answer without a
    // length by closing.
    out.set(http::field::connection, "close");
  }
  out.set("X-Forwarded-For", clientIP(req.remoteAddress));
  return out;
}

// Writes the request header and streams the browser's body after it.
asio::awaitable<bool> sendRequest(httpd::ConnStream& upstream, const httpd::Request& req,
                                  http::request_header<> header) {
  http::request<http::buffer_body> msg(std::move(header));
  if (req.chunked) {
    msg.chunked(true);
  } else if (req.contentLength) {
    msg.content_length(*req.contentLength);
  }
  // No data but more to come: the serializer can write the header alone and then waits for the
  // first chunk.
  msg.body().data = nullptr;
  msg.body().more = true;
  http::request_serializer<http::buffer_body> sr(msg);
  auto [ec, n] = co_await http::async_write_header(upstream, sr, kUseTuple);
  if (ec) co_return false;
  std::vector<std::byte> chunk(kCopyChunk);
  for (;;) {
    auto r = co_await req.readSome(chunk);
    if (r.err) co_return false;
    // Zero bytes without an error is the end of the browser's body.
    if (r.value == 0) break;
    msg.body().data = chunk.data();
    msg.body().size = r.value;
    std::tie(ec, n) = co_await http::async_write(upstream, sr, kUseTuple);
    // need_buffer is how buffer_body says that the chunk is used up and the next one may be
    // supplied, so it is not a failure.
    if (ec && ec != http::error::need_buffer) co_return false;
  }
  // This last write, with more set to false, completes the message; for a chunked body it sends
  // the terminating chunk.
  msg.body().data = nullptr;
  msg.body().size = 0;
  msg.body().more = false;
  std::tie(ec, n) = co_await http::async_write(upstream, sr, kUseTuple);
  co_return !ec || ec == http::error::need_buffer;
}

// The instance's answer header as the browser gets it: the proxy's own headers first, then
// the instance's, without cookies and without hop-by-hop fields (a 101 keeps its Upgrade).
http::response_header<> browserHeader(const http::response_header<>& in) {
  http::response_header<> out = securityHeaders(in.result());
  out.reason(in.reason());
  bool switching = in.result() == http::status::switching_protocols;
  for (const auto& f : in) {
    if (f.name() == http::field::set_cookie) continue;
    // Content-Length is not in the list and so reaches the browser, while Transfer-Encoding is
    // dropped and forward sets it anew when needed.
    if (hopByHop(in, f.name_string())) continue;
    out.insert(f.name_string(), f.value());
  }
  // The loop above has removed Connection and Upgrade, but a browser needs both to accept a 101.
  if (switching) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, in[http::field::upgrade]);
  }
  return out;
}

// Copies one direction until its end, which it passes on as a half-close.
asio::awaitable<bool> copyOneWay(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
  std::vector<std::byte> buf(kCopyChunk);
  for (;;) {
    auto r = co_await from->Read(buf);
    // Data is written before the error is examined, since one read may deliver the last bytes
    // together with the end.
    if (r.value > 0) {
      auto w = co_await to->Write(std::span(buf.data(), r.value));
      if (w.err) break;
    }
    if (r.err.eof()) {
      if (auto* hc = asHalfCloser(*to)) {
        // After a successful half-close the opposite direction goes on, so a side that has
        // finished sending can still receive.
        if ((co_await hc->CloseWrite()).ok()) co_return true;
      }
      break;
    }
    if (r.err) break;
  }
  // Returning false would not stop the other direction by itself, so both connections are closed
  // here.
  from->Close();
  to->Close();
  co_return false;
}

// Carries an upgraded protocol in both directions until both have ended or one fails.
asio::awaitable<void> pipe(std::shared_ptr<Conn> browser, std::shared_ptr<Conn> instance) {
  using namespace asio::experimental::awaitable_operators;
  // The && waits for both copies and cancels the other only on an exception, not on a false
  // result. After two clean half-closes neither copy has called Close, which is why it follows
  // here.
  co_await (copyOneWay(browser, instance) && copyOneWay(instance, browser));
  browser->Close();
  instance->Close();
}

asio::awaitable<Error> writeAll(Conn& c, std::string_view bytes) {
  if (bytes.empty()) co_return Error{};
  auto r = co_await c.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  co_return r.err;
}

// Either side may have sent bytes of the new protocol right behind its header. Those from the
// instance sit in fromInstance, those from the browser in buffered, and both must be delivered
// before pipe starts, or they would be lost or out of order.
asio::awaitable<void> passUpgrade(httpd::Exchange& ex, std::shared_ptr<Conn> instance,
                                  beast::flat_buffer& fromInstance,
                                  const http::response_header<>& header) {
  auto up = co_await ex.takeOver(browserHeader(header));
  if (up.err) co_return;
  auto early = beast::buffers_to_string(fromInstance.data());
  if ((co_await writeAll(*up.value.conn, early)) ||
      (co_await writeAll(*instance, up.value.buffered))) {
    up.value.conn->Close();
    co_return;
  }
  co_await pipe(up.value.conn, instance);
}

// Streams the instance's answer body to the browser.
asio::awaitable<void> relayBody(httpd::Exchange& ex, httpd::ConnStream& upstream,
                                beast::flat_buffer& buf,
                                http::response_parser<http::buffer_body>& parser) {
  std::vector<std::byte> chunk(kCopyChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(upstream, buf, parser, kUseTuple);
    // The parser lowers size to the space still free: with 32768 offered and 30000 left, 2768
    // bytes have arrived.
    auto got = chunk.size() - parser.get().body().size;
    if (ec && ec != http::error::need_buffer) co_return;  // unfinished: the connection ends
    if (got > 0 && (co_await ex.writeBody(std::span(chunk.data(), got)))) co_return;
  }
  // Reached only when the parser has seen the whole body, so a truncated answer is never finished
  // as if it were complete. For HEAD the parser is done at once and the loop is skipped.
  co_await ex.finish();
}

// The whole request body is sent before any of the answer is read. Until writeHeader or takeOver
// is called a failure can still become a 502; after that, the connection can only end early.
asio::awaitable<void> forward(std::shared_ptr<Front> front, httpd::Exchange& ex,
                              const Context& ctx) {
  const auto& req = ex.request();
  auto opened = co_await front->opener(ctx);
  if (opened.err || !opened.value) co_return co_await tunnelDown(ex);
  std::shared_ptr<Conn> instance = std::move(opened.value);
  // The callback holds its own reference, so the stream still exists when ctx ends and closes it.
  auto closeOnEnd = ctx.onDone([instance] { instance->Close(); });
  httpd::ConnStream upstream(instance, front->ex);

  auto upgrade = upgradeType(req.header);
  if (!co_await sendRequest(upstream, req, upstreamRequest(*front, req, upgrade))) {
    instance->Close();
    co_return co_await tunnelDown(ex);
  }

  // Lives outside the loop because a read may fetch bytes beyond an interim header, and the next
  // round must start with them. The parser is replaced each time, as it handles a single message.
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    // Interim answers are not passed on: each one is followed by the real header.
    parser.emplace();
    parser->header_limit(kUpstreamHeaderLimit);
    // Lifts Beast's default body limit, which would break off large downloads.
    parser->body_limit(boost::none);
    // An answer to HEAD may state a Content-Length without any body following; without skip the
    // parser would wait for those bytes.
    if (req.method() == http::verb::head) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(upstream, buf, *parser, kUseTuple);
    if (ec) {
      instance->Close();
      co_return co_await tunnelDown(ex);
    }
    auto code = parser->get().result_int();
    // A 100 or 103 goes round again; 101 leaves the loop although it is below 200, because it is
    // the final HTTP answer on this stream.
    if (code < 100 || code >= 200 || code == 101) break;
  }

  const auto& head = parser->get().base();
  if (head.result() == http::status::switching_protocols) {
    // A switch is passed on only if the browser asked for that very protocol; "websocket" and
    // "WebSocket" count as equal.
    if (upgrade.empty() || !beast::iequals(head[http::field::upgrade], upgrade)) {
      instance->Close();
      co_return co_await tunnelDown(ex);
    }
    closeOnEnd.reset();
    co_return co_await passUpgrade(ex, instance, buf, head);
  }

  // A body of unknown length goes to the browser in chunks; an HTTP/1.0 browser knows no chunks
  // and reads it up to the end of the connection instead.
  auto header = browserHeader(head);
  // A "Content-Length: 5" answer is not unsized, nor is a 204, whose parser is done after the
  // header. An answer with neither length nor chunks, ended by closing, is.
  const bool unsized = parser->chunked() || (!parser->content_length() && !parser->is_done());
  if (unsized && req.header.version() >= 11) {
    header.set(http::field::transfer_encoding, "chunked");
  }
  if (co_await ex.writeHeader(std::move(header))) {
    instance->Close();
    co_return;
  }
  co_await relayBody(ex, upstream, buf, *parser);
  instance->Close();
}

// The browser's proof of "/_auth": a fresh cookie value, never the launch token, since browsers
// send a host's cookies to every port of it.
asio::awaitable<void> signIn(Front& f, httpd::Exchange& ex) {
  auto value = f.issued.issue();
  if (value.err)
    co_return co_await plainText(ex, http::status::internal_server_error, value.err.message());
  http::response<http::string_body> res(securityHeaders(http::status::no_content));
  res.set(http::field::set_cookie,
          f.cookie + "=" + value.value + "; Path=/; HttpOnly; SameSite=Strict");
  co_await ex.respond(std::move(res));
}

// The order matters: Host is checked before anything is answered, the two bootstrap routes come
// before the cookie check, and everything not handled by then needs a cookie. Refusals all go
// through deny and look the same.
asio::awaitable<void> front(std::shared_ptr<Front> f, httpd::Exchange& ex, const Context& ctx) {
  const auto& req = ex.request();
  auto host = single(req.header, http::field::host);
  if (!host.present || !host.unique || host.value != f->host) co_return co_await deny(ex);

  const auto route = routeOf(req.target());
  if (!route) co_return co_await deny(ex);

  if (route == Route::bootstrapPage) {
    co_return co_await answer(ex, http::status::ok, "text/html; charset=utf-8", kBootstrapPage);
  }
  if (route == Route::bootstrapScript) {
    co_return co_await answer(ex, http::status::ok, "application/javascript", kBootstrapScript);
  }
  if (route == Route::auth) {
    auto auth = single(req.header, http::field::authorization);
    // All conditions must hold: POST, an Origin that is present and matches, and a single
    // Authorization field equal to "Local " plus the token.
    bool ok = req.method() == http::verb::post && originAllowed(*f, req.header, true) &&
              auth.present && auth.unique && constantTimeEqual(auth.value, "Local " + f->token);
    if (!ok) co_return co_await deny(ex);
    co_return co_await signIn(*f, ex);
  }

  auto cookie = findCookie(req.header, f->cookie);
  if (!cookie || !f->issued.accepts(*cookie) || !originAllowed(*f, req.header, false)) {
    co_return co_await deny(ex);
  }
  co_await forward(f, ex, ctx);
}

// The accept loop keeps the server's state itself, so it may outlive the proxy. Its end after a
// close is the expected one; a listener that fails leaves the proxy without new connections,
// which the page's next request shows.
asio::awaitable<void> serve(asio::awaitable<Error> acceptLoop) {
  co_await std::move(acceptLoop);
}

}  // namespace

Result<std::string> IssuedCookies::issue() {
  auto value = randomHex(32);
  if (value.err) return value.err;
  // Dropping the oldest value before adding keeps the list at kMaxIssuedCookies at most; the
  // browser holding that value must sign in again.
  if (values_.size() == kMaxIssuedCookies) values_.pop_front();
  values_.push_back(value.value);
  return value;
}

bool IssuedCookies::accepts(std::string_view value) const {
  bool found = false;
  // The comparison stands left of ||, so it runs for every value even after a match; swapping the
  // operands would make the time depend on the position.
  for (const auto& v : values_) found = constantTimeEqual(value, v) || found;
  return found;
}

// Returns the first cookie of that name, compared with case, as a view into f that is valid only
// as long as the fields are. For `a=1; b="xy"` and the name b, the blank is trimmed, the part is
// split at its first "=", and the quotes come off, leaving xy.
std::optional<std::string_view> findCookie(const http::fields& f, std::string_view name) {
  for (auto it = f.find(http::field::cookie); it != f.end() && it->name() == http::field::cookie;
       ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = rest.substr(0, semi);
      // Without a further semicolon the rest becomes empty, which ends the loop after this part.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      auto value = part.substr(eq + 1);
      // The size test keeps a lone quote from being taken for both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

std::optional<Route> routeOf(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  // path() is decoded and has no query, so "/%5Fauth?x=1" becomes "/_auth" and is answered here.
  // "/_auth/" differs and is forwarded.
  const std::string path = parsed->path();
  if (path == "/") return Route::bootstrapPage;
  if (path == "/_bootstrap.js") return Route::bootstrapScript;
  if (path == "/_auth") return Route::auth;
  return Route::forward;
}

Result<std::unique_ptr<uiProxy>> newUIProxy(asio::any_io_executor ex, StreamOpener opener) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor listener(ex);
  // Port 0 lets the system choose a free port, which is read back below for Front's host.
  asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  // One error code runs through open, bind and listen; each step is skipped once an earlier one
  // has failed.
  if (listener.open(at.protocol(), ec); !ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());

  auto random = randomHex(32);
  if (random.err) {
    listener.close(ec);
    return random.err;
  }

  auto f = std::make_shared<Front>();
  f->host = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  f->token = random.value;
  f->cookie = "quorvia_ui_" + random.value.substr(0, 12);
  f->opener = std::move(opener);
  f->ex = ex;

  httpd::Limits limits;
  limits.readHeader = 5s;
  limits.maxHeaderBytes = 16384;
  limits.maxConnections = connectionLimit(kMaxConnections, descriptorLimit());

  auto p = std::make_unique<uiProxy>();
  p->host = f->host;
  p->token = f->token;
  p->cookie = f->cookie;
  // Shared by the server's copies of the handler and the requests they serve.
  std::shared_ptr<Front> shared = f;
  p->server = std::make_unique<httpd::Server>(
      Context::background(ex), limits,
      httpd::ExchangeHandler(
          [shared](httpd::Exchange& e, const Context& ctx) { return front(shared, e, ctx); }));
  // The socket is already listening, so a browser may connect as soon as this returns, even before
  // the accept loop first runs. Spawning in tasks lets Shutdown wait for the loop.
  p->tasks.spawn(ex, serve(p->server->Serve(std::move(listener))));
  return p;
}

// Close has to come before join, which would otherwise wait for an accept loop that is still
// running. The object and ctx must stay alive until the coroutine has finished.
asio::awaitable<Error> InstanceProxy::Shutdown(const Context& ctx) {
  proxy->server->Close();
  co_return co_await proxy->tasks.join(ctx);
}

Result<std::unique_ptr<InstanceProxy>> NewInstanceProxy(asio::any_io_executor ex,
                                                        StreamOpener opener) {
  auto p = newUIProxy(std::move(ex), std::move(opener));
  if (p.err) return p.err;
  auto handle = std::make_unique<InstanceProxy>();
  handle->proxy = std::move(p.value);
  return handle;
}

}  // namespace quorvia::app
