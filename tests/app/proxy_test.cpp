/*
 * Runs the local proxy end to end over loopback sockets, with a raw client as the browser and a
 * small HTTP and WebSocket server as the upstream. The fixture's opener connects the two with
 * plain TCP where the application would use a pool stream. Tests that talk to the proxy call
 * start() first, which reads port and token from the launch URL and signs in to obtain cookie_.
 * Proxy and server live on the fixture's loop, so the test body reaches their state through onLoop
 * or await, then compares what the browser got with what the server recorded.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>

#include "internal/app/session.hpp"
#include "internal/base/socket_conn.hpp"
#include "tests/httpd/harness.hpp"

namespace quorvia::app {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using testloop::Loop;
using testloop::RawClient;
// Completions yield a tuple that starts with the error code instead of throwing, so a failed read
// or connect is an ordinary value to test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Suspends only the calling coroutine; the proxy and the server on the same loop keep running
// meanwhile.
asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Stands in for the instance's web service behind a pool stream: a real HTTP/1.1 server that
// records what it receives, sets cookies of its own, and echoes WebSocket messages under
// /Kelvara/web/ws after a greeting.
class Instance {
 public:
  explicit Instance(asio::any_io_executor ex)
      : acc_(ex, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    // Binding to port 0 lets the system choose a free port, so the real number has to be read
    // back.
    port = acc_.local_endpoint().port();
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  // The pending accept completes with an error, which ends acceptLoop; connections already being
  // served are not touched.
  void stop() { acc_.close(); }

  std::uint16_t port = 0;
  int accepts = 0;
  std::vector<http::request<http::string_body>> seen;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      // Counts connections, while seen counts parsed requests; together they show how many
      // upstream connections a number of requests took.
      ++accepts;
      // Each connection runs on its own, so a WebSocket that stays open does not hold up the next
      // accept.
      asio::co_spawn(acc_.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> p;
    // Beast limits request bodies to 1 MB by default, which the 3 MiB upload below would exceed.
    p.body_limit(64u << 20);
    auto [ec, n] = co_await http::async_read(sock, buf, p, kTuple);
    if (ec) co_return;
    auto req = p.release();
    // Recorded before any branch, so upgrades and the request that gets no answer show up in seen
    // too. It also happens before the answer is written, so a client holding the answer can rely
    // on the entry being there.
    seen.push_back(req);
    if (websocket::is_upgrade(req)) co_return co_await echo(std::move(sock), req);
    if (req.target() == "/Kelvara/web/broken") co_return;  // closes without an answer

    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    // These fields give the proxy something to treat differently: both cookies must be removed,
    // X-Instance must pass, and Cache-Control must arrive next to the proxy's own no-store.
    res.insert(http::field::set_cookie, "instance=1; Path=/");
    res.insert(http::field::set_cookie, "other=2");
    res.set("X-Instance", "yes");
    res.set(http::field::cache_control, "max-age=60");
    res.set(http::field::connection, "close");
    if (req.target() == "/Kelvara/web/echo") {
      res.body() = req.body();
      res.chunked(true);  // streamed in chunks of unknown total length
    } else {
      res.body() = "instance saw " + std::string(req.target());
      // Sets Content-Length, so this branch covers answers of known length and the one above those
      // without.
      res.prepare_payload();
    }
    co_await http::async_write(sock, res, kTuple);
    boost::system::error_code ignored;
    // The peer may already be gone, in which case a failed shutdown does not matter.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> echo(tcp::socket sock, http::request<http::string_body> req) {
    websocket::stream<tcp::socket> ws(std::move(sock));
    // The upgrade request has already been read from the socket, so it is handed over here; the
    // overload without it would wait for another one.
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) co_return;
    ws.text(true);
    std::tie(ec, std::ignore) =
        co_await ws.async_write(asio::buffer(std::string("hello from instance")), kTuple);
    // A failed greeting skips the loop, since ec is tested before the first round. Clearing b
    // after each round keeps an echo to one message instead of everything received so far.
    for (boost::beast::flat_buffer b; !ec; b.clear()) {
      std::tie(ec, std::ignore) = co_await ws.async_read(b, kTuple);
      if (ec) break;
      std::tie(ec, std::ignore) = co_await ws.async_write(b.data(), kTuple);
    }
  }

  tcp::acceptor acc_;
};

std::string statusOf(const std::string& res) {
  // In "HTTP/1.1 204 No Content" the version and the space take nine characters, so the code is at
  // 9 to 11. Anything under twelve characters, such as an empty answer, gives "none", which
  // matches no expected status.
  return res.size() >= 12 ? res.substr(9, 3) : "none";
}

class ProxyTest : public ::testing::Test {
 public:
  ProxyTest() {
    loop_.onLoop([this] {
      instance_ = std::make_unique<Instance>(loop_.executor());
      return 0;
    });
  }
  ~ProxyTest() override {
    // Teardown happens on the loop because the coroutines using these objects run there. proxy_ is
    // still null in a test that never called start().
    loop_.onLoop([this] {
      if (proxy_) proxy_->Close();
      proxy_.reset();
      instance_->stop();
      return 0;
    });
  }

  void start(bool tunnelUp = true) {
    // Each call makes a new connection to the Instance. opened_ is raised before the tunnelUp
    // test, so refused attempts count as well.
    StreamOpener opener =
        [this, tunnelUp](const Context& ctx) -> asio::awaitable<Result<std::unique_ptr<Conn>>> {
      ++opened_;
      if (!tunnelUp) co_return Error("keine Poolsitzung");
      tcp::socket s(ctx.executor());
      auto [ec] = co_await s.async_connect(
          {asio::ip::make_address_v4("127.0.0.1"), instance_->port}, kTuple);
      if (ec) co_return Error(ec.message());
      co_return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(s)));
    };
    auto made = loop_.onLoop([&] { return NewInstanceProxy(loop_.executor(), opener); });
    ASSERT_FALSE(made.err) << made.err.message();
    proxy_ = std::move(made.value);
    url_ = loop_.onLoop([this] { return proxy_->LaunchURL(); });
    // The token is in the fragment, the part of a URL that browsers do not send to the server. It
    // is 64 hex digits long, which the tests rely on when they index or shorten it.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]{64}))")))
        << url_;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    host_ = "127.0.0.1:" + std::to_string(port_);
    // Signing in does not use the opener, so this works with tunnelUp false too.
    cookie_ = signIn();
    ASSERT_FALSE(cookie_.empty());
  }

  // POST "/_auth" as the bootstrap script sends it; the "name=value" pair of its cookie, or ""
  // when there is none.
  std::string signIn() {
    auto res = request("POST", "/_auth",
                       "Origin: http://" + host_ + "\r\nAuthorization: Local " + token_ + "\r\n");
    // Captures everything up to the first semicolon, which leaves out Path and the other
    // attributes; the result can go straight into a Cookie header.
    static const std::regex setCookie(R"(\r\nSet-Cookie: ([^;\r]*);)");
    std::smatch m;
    if (statusOf(res) != "204" || !std::regex_search(res, m, setCookie)) return "";
    return m[1];
  }

  // One request on a fresh connection; `extra` holds additional header lines.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra, const std::string& host = "") {
    RawClient c(port_);
    // Each line in extra must bring its own CRLF, because Content-Length follows directly. An
    // empty host stands for the proxy's own address; the Host checks pass another one.
    c.send(method + " " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? host_ : host) + "\r\n" +
           extra + "Content-Length: 0\r\n\r\n");
    return c.readResponse();
  }

  int instanceRequests() {
    // The loop changes seen, so even its size is read there.
    return loop_.onLoop([this] { return static_cast<int>(instance_->seen.size()); });
  }

  // Declared first and so destroyed last, after the proxy and the server that use its executor.
  Loop loop_;
  std::unique_ptr<Instance> instance_;
  std::unique_ptr<InstanceProxy> proxy_;
  int opened_ = 0;
  std::string url_, token_, host_, cookie_;
  std::uint16_t port_ = 0;
};

std::string bodyOf(const std::string& res) {
  // The result is the raw body: a chunked answer still has its size lines in it.
  auto at = res.find("\r\n\r\n");
  return at == std::string::npos ? "" : res.substr(at + 4);
}
int countHeader(const std::string& res, const std::string& line) {
  int n = 0;
  // The added 2 keeps the CRLF of the last header, so a pattern ending in CRLF can match there
  // too. Without a blank line, npos + 2 wraps round to 1, and the single character left gives a
  // count of 0.
  auto head = res.substr(0, res.find("\r\n\r\n") + 2);
  // The leading CRLF ties a match to the start of a line. The search resumes one character on, not
  // after the match, because the CRLF that ends one header also begins the next. The comparison is
  // case-sensitive.
  for (auto at = head.find("\r\n" + line); at != std::string::npos;
       at = head.find("\r\n" + line, at + 1))
    ++n;
  return n;
}
void expectSecurityHeaders(const std::string& res) {
  // An exact count of one also catches a header that was sent twice, for instance once by the
  // proxy and once from upstream.
  EXPECT_EQ(countHeader(res, "Cache-Control: no-store\r\n"), 1) << res;
  EXPECT_EQ(countHeader(res, "Referrer-Policy: same-origin\r\n"), 1) << res;
  EXPECT_EQ(countHeader(res, "X-Content-Type-Options: nosniff\r\n"), 1) << res;
  EXPECT_EQ(countHeader(res, "Content-Security-Policy: frame-ancestors 'self'\r\n"), 1) << res;
}

// The cookie is named after the token but never carries it: browsers send a host's cookies to
// every port of it, so any other local listener the browser visits would learn the token.
TEST_F(ProxyTest, AuthSetsAFreshSessionCookieNamedAfterTheToken) {
  start();
  auto res = request("POST", "/_auth",
                     "Origin: http://" + host_ + "\r\nAuthorization: Local " + token_ + "\r\n");
  EXPECT_EQ(statusOf(res), "204") << res;
  expectSecurityHeaders(res);
  static const std::regex form(
      "\r\nSet-Cookie: quorvia_ui_([0-9a-f]{12})=([0-9a-f]{64}); Path=/; HttpOnly; "
      "SameSite=Strict\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res, m, form)) << res;
  // The first 12 digits of the token appear in the name, which the proxy shares with any listener
  // on the host; the next check shows that the value is not the token.
  EXPECT_EQ(m[1], token_.substr(0, 12));
  EXPECT_NE(m[2], token_);
  EXPECT_EQ(countHeader(res, "Set-Cookie:"), 1);
  EXPECT_EQ(bodyOf(res), "");

  // The launch URL may be opened again: every sign-in gets its own value, and each one issued
  // works, while the token itself never does as a cookie.
  const std::string name = "quorvia_ui_" + token_.substr(0, 12);
  const std::string first = name + "=" + std::string(m[2]);
  const std::string second = signIn();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_NE(second, cookie_);
  // The value from start() and both later ones must be valid together, so this needs
  // kMaxIssuedCookies to be at least 3.
  for (const auto& c : {cookie_, first, second}) {
    EXPECT_EQ(statusOf(request("GET", "/Kelvara/web/", "Cookie: " + c + "\r\n")), "200") << c;
  }
  EXPECT_EQ(statusOf(request("GET", "/Kelvara/web/", "Cookie: " + name + "=" + token_ + "\r\n")),
            "403");

  // Two proxies draw different tokens.
  auto other = loop_.onLoop([&] { return NewInstanceProxy(loop_.executor(), {}); });
  ASSERT_FALSE(other.err);
  EXPECT_NE(other.value->proxy->token, token_);
  // A proxy belongs to its event loop: it is closed and destroyed there.
  EXPECT_FALSE(loop_.onLoop([&] {
    auto err = other.value->Close();
    other.value.reset();
    return err;
  }));
}

// Issued values are bounded: the oldest goes when a new one would pass the bound.
TEST_F(ProxyTest, OnlyTheNewestIssuedCookiesStayValid) {
  start();  // signs in once: cookie_ is the oldest value
  std::vector<std::string> later;
  // Counting from 1 allows for the sign-in in start(), so the loop fills the store exactly to the
  // bound. With a bound of 4, for example, it would sign in three more times.
  for (std::size_t i = 1; i < kMaxIssuedCookies; ++i) later.push_back(signIn());
  // The oldest value still works at the bound, and using it does not renew it: the next sign-in
  // removes it all the same.
  EXPECT_EQ(statusOf(request("GET", "/Kelvara/web/", "Cookie: " + cookie_ + "\r\n")), "200");
  const std::string newest = signIn();
  EXPECT_EQ(statusOf(request("GET", "/Kelvara/web/", "Cookie: " + cookie_ + "\r\n")), "403");
  // later.front() is the second oldest value, so its success shows that just one was dropped.
  for (const auto& c : {later.front(), later.back(), newest}) {
    EXPECT_EQ(statusOf(request("GET", "/Kelvara/web/", "Cookie: " + c + "\r\n")), "200") << c;
  }
}

TEST_F(ProxyTest, FrontHandlerChecks) {
  start();
  const std::string origin = "Origin: http://" + host_ + "\r\n";
  const std::string auth = "Authorization: Local " + token_ + "\r\n";
  const std::string cookie = "Cookie: " + cookie_ + "\r\n";
  const std::string cookieName = "quorvia_ui_" + token_.substr(0, 12);
  std::string wrongToken = token_;
  // Changing only the last of 64 digits keeps the token well formed, so the refusal must come from
  // comparing the whole value.
  wrongToken[63] = wrongToken[63] == '0' ? '1' : '0';
  std::string wrongCookie = cookie_;
  wrongCookie.back() = wrongCookie.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string method, target, extra, host;
    std::string status;  // "200 page", "200 script", "204", "403", "fwd"
  };
  const std::string portText = std::to_string(port_);
  const Case cases[] = {
      {"root without anything", "GET", "/", "", "", "page"},
      {"root with valid cookie", "GET", "/", cookie, "", "page"},
      {"root with query", "GET", "/?next=x", cookie, "", "page"},
      {"root with another origin", "POST", "/", "Origin: http://evil.example\r\n", "", "page"},
      {"bootstrap script", "GET", "/_bootstrap.js", "", "", "script"},
      {"auth without origin", "POST", "/_auth", auth, "", "403"},
      {"auth by GET", "GET", "/_auth", origin + auth, "", "403"},
      {"auth with wrong token", "POST", "/_auth",
       origin + "Authorization: Local " + wrongToken + "\r\n", "", "403"},
      {"auth with bare token", "POST", "/_auth", origin + "Authorization: " + token_ + "\r\n", "",
       "403"},
      {"auth with foreign origin", "POST", "/_auth",
       "Origin: http://localhost:" + portText + "\r\n" + auth, "", "403"},
      {"auth via localhost", "POST", "/_auth",
       "Origin: http://localhost:" + portText + "\r\n" + auth, "localhost:" + portText, "403"},
      {"page via localhost", "GET", "/", "", "localhost:" + portText, "403"},
      {"host without port", "GET", "/Kelvara/web/", cookie, "127.0.0.1", "403"},
      {"forward via localhost", "GET", "/Kelvara/web/", cookie, "localhost:" + portText, "403"},
      {"forward with cookie, no origin", "GET", "/Kelvara/web/", cookie, "", "fwd"},
      {"forward with cookie and own origin", "POST", "/Kelvara/web/x", cookie + origin, "", "fwd"},
      {"forward among other cookies", "GET", "/Kelvara/web/",
       "Cookie: a=b; " + cookie_ + "; c=d\r\n", "", "fwd"},
      {"cookie and foreign origin", "GET", "/Kelvara/web/",
       cookie + "Origin: http://evil.example\r\n", "", "403"},
      {"no cookie", "GET", "/Kelvara/web/", "", "", "403"},
      {"token as Authorization only", "GET", "/Kelvara/web/", auth, "", "403"},
      {"issued value with its last digit changed", "GET", "/Kelvara/web/",
       "Cookie: " + wrongCookie + "\r\n", "", "403"},
      {"first cookie of the name counts", "GET", "/Kelvara/web/",
       "Cookie: " + cookieName + "=x; " + cookie_ + "\r\n", "", "403"},
      {"right value, other name", "GET", "/Kelvara/web/",
       "Cookie: quorvia_ui_000000000000=" + cookie_.substr(cookie_.find('=') + 1) + "\r\n", "",
       "403"},
      {"launch token as the value", "GET", "/Kelvara/web/",
       "Cookie: " + cookieName + "=" + token_ + "\r\n", "", "403"},
  };
  for (const auto& tc : cases) {
    // Comparing the count before and after tells whether this request reached the Instance,
    // whatever the answer looks like.
    int before = instanceRequests();
    auto res = request(tc.method, tc.target, tc.extra, tc.host);
    // Applies to every row, so refusals and forwarded answers carry these headers as well as the
    // proxy's own pages.
    expectSecurityHeaders(res);
    bool forwarded = instanceRequests() > before;
    if (tc.status == "page") {
      EXPECT_EQ(statusOf(res), "200") << tc.name;
      EXPECT_EQ(countHeader(res, "Content-Type: text/html; charset=utf-8\r\n"), 1) << tc.name;
      EXPECT_EQ(bodyOf(res), kBootstrapPage) << tc.name;
    } else if (tc.status == "script") {
      EXPECT_EQ(statusOf(res), "200") << tc.name;
      EXPECT_EQ(countHeader(res, "Content-Type: application/javascript\r\n"), 1) << tc.name;
      EXPECT_EQ(bodyOf(res), kBootstrapScript) << tc.name;
    } else if (tc.status == "403") {
      EXPECT_EQ(statusOf(res), "403") << tc.name;
      EXPECT_EQ(countHeader(res, "Content-Type: text/plain; charset=utf-8\r\n"), 1) << tc.name;
      EXPECT_EQ(bodyOf(res), "Denied\n") << tc.name;
    } else {
      EXPECT_EQ(statusOf(res), "200") << tc.name << "\n" << res;
      EXPECT_TRUE(bodyOf(res).starts_with("instance saw /Kelvara/web/")) << tc.name;
    }
    // Checked for refusals and bootstrap answers too: a 403 sent after the request had already
    // gone upstream would fail here.
    EXPECT_EQ(forwarded, tc.status == "fwd") << tc.name;
  }
}

TEST_F(ProxyTest, BootstrapTextsAreTheSystemsOwn) {
  EXPECT_NE(kBootstrapPage.find("<!DOCTYPE html>"), std::string_view::npos);
  EXPECT_NE(kBootstrapPage.find("<meta charset=\"utf-8\">"), std::string_view::npos);
  EXPECT_NE(kBootstrapPage.find("<title>Kelvara verbinden</title>"), std::string_view::npos);
  // The literal is split after \xb6 because a hex escape takes as many digits as follow, and the
  // two letters f of the next word would become part of it. The script text below is split for the
  // same reason.
  EXPECT_NE(kBootstrapPage.find("<p>Instanz-Verbindung wird ge\xc3\xb6"
                                "ffnet \xe2\x80\xa6</p>"),
            std::string_view::npos);
  EXPECT_NE(kBootstrapPage.find("<script src=\"/_bootstrap.js\"></script>"),
            std::string_view::npos);
  for (auto piece : {"fetch(\"/_auth\"", "method: \"POST\"", "Authorization: \"Local \" + token",
                     "replaceState(null, \"\", \"/\")", "location.replace(\"/Kelvara/web/\")",
                     "\"Zugang abgelaufen. Erneut aus der App \xc3\xb6"
                     "ffnen.\""}) {
    EXPECT_NE(kBootstrapScript.find(piece), std::string_view::npos) << piece;
  }
}

TEST_F(ProxyTest, ForwardingRewritesHeadersBothWays) {
  start();
  RawClient c(port_);
  const std::string body = "payload=1";
  // Connection names X-Drop, which makes it a header for this hop only, to be removed along with
  // Keep-Alive. The lowercase x-forwarded-proto checks that names are matched without regard to
  // case, and X-Custom that unrelated headers survive.
  ASSERT_TRUE(c.send("POST /Kelvara/web/api?q=1&r=%2F HTTP/1.1\r\nHost: " + host_ +
                     "\r\nCookie: " + cookie_ +
                     "; theme=dark\r\nAuthorization: Bearer secret\r\n"
                     "X-Forwarded-For: 10.1.2.3\r\nX-Forwarded-Host: evil.example\r\n"
                     "x-forwarded-proto: https\r\nX-Forwarded-Port: 443\r\n"
                     "Forwarded: for=10.1.2.3;host=evil.example\r\nX-Real-IP: 10.1.2.3\r\n"
                     "Connection: keep-alive, X-Drop\r\nKeep-Alive: timeout=5\r\nX-Drop: gone\r\n"
                     "X-Custom: kept\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  auto res = c.readResponse();
  EXPECT_EQ(statusOf(res), "200") << res;
  // The browser keeps its connection, but each request gets its own upstream connection.
  ASSERT_TRUE(c.send("GET /Kelvara/web/second HTTP/1.1\r\nHost: " + host_ +
                     "\r\nCookie: " + cookie_ + "\r\n\r\n"));
  auto second = c.readResponse();
  EXPECT_EQ(bodyOf(second), "instance saw /Kelvara/web/second");

  for (const auto& r : {res, second}) {
    expectSecurityHeaders(r);
    EXPECT_EQ(countHeader(r, "Set-Cookie"), 0) << r;
    EXPECT_EQ(countHeader(r, "X-Instance: yes\r\n"), 1) << r;
    EXPECT_EQ(countHeader(r, "Cache-Control: max-age=60\r\n"), 1) << r;  // added to no-store
  }
  // Two requests on one browser connection led to two upstream connections.
  EXPECT_EQ(loop_.onLoop([this] { return instance_->accepts; }), 2);

  auto seen = loop_.onLoop([this] { return instance_->seen; });
  ASSERT_EQ(seen.size(), 2u);
  const auto& up = seen[0];
  EXPECT_EQ(up.method(), http::verb::post);
  // The query and the escaped slash must arrive as sent; decoding %2F would change the target.
  EXPECT_EQ(up.target(), "/Kelvara/web/api?q=1&r=%2F");
  // The upstream sees the address the browser used, not the port the Instance listens on.
  EXPECT_EQ(up[http::field::host], host_);
  EXPECT_EQ(up.count(http::field::host), 1u);
  EXPECT_EQ(up.count(http::field::cookie), 0u);
  EXPECT_EQ(up.count(http::field::authorization), 0u);
  for (auto name :
       {"X-Forwarded-Host", "X-Forwarded-Proto", "X-Forwarded-Port", "Forwarded", "X-Real-IP"}) {
    EXPECT_EQ(up.count(name), 0u) << name;
  }
  EXPECT_EQ(up.count("X-Forwarded-For"), 1u);
  EXPECT_EQ(up["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(up.count(http::field::keep_alive), 0u);
  EXPECT_EQ(up.count("X-Drop"), 0u);
  // The browser asked for keep-alive, but that applies to its own connection and not to the
  // upstream one.
  EXPECT_EQ(up[http::field::connection], "close");
  EXPECT_EQ(up["X-Custom"], "kept");
  EXPECT_EQ(up.body(), body);
  EXPECT_EQ(seen[1].count(http::field::cookie), 0u);
}

TEST_F(ProxyTest, LargeBodiesStreamThroughInBothDirections) {
  start();
  std::string body(3u << 20, '\0');
  // The letters repeat every 26 bytes. A piece of 100000 bytes is 4 more than a multiple of 26, so
  // neighbouring pieces start at different letters and swapping them would show in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  RawClient c(port_);
  // Sending on a second thread lets this one read at the same time, so a full socket buffer in one
  // direction cannot block the other.
  std::thread writer([&] {
    c.send("POST /Kelvara/web/echo HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie_ +
           "\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 100000) {
      auto piece = body.substr(at, 100000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      c.send(size + piece + "\r\n");
    }
    c.send("0\r\n\r\n");
  });
  std::string got;
  // The body holds only lowercase letters, so this sequence cannot occur inside chunk data.
  const std::string last = "\r\n0\r\n\r\n";
  // A bound for a stuck transfer, not a speed check: sanitizer builds on a busy machine are slow.
  auto until = std::chrono::steady_clock::now() + 40s;
  // Only the new bytes (and the few before them) can complete the last chunk; searching the
  // whole answer after every read would make this loop quadratic.
  for (std::size_t from = 0; std::chrono::steady_clock::now() < until;) {
    auto piece = c.readSome(2s);
    if (!piece) break;
    got += *piece;
    if (got.find(last, from) != std::string::npos) break;
    from = got.size() < last.size() ? 0 : got.size() - last.size();
  }
  // Comes before the first ASSERT, which may return from the test: destroying a thread that has
  // not been joined ends the whole program.
  writer.join();
  ASSERT_EQ(statusOf(got), "200");
  EXPECT_EQ(countHeader(got, "Transfer-Encoding: chunked\r\n"), 1);
  // Undo the chunk framing.
  std::string decoded;
  // For "4\r\nping\r\n" at 0, eol is 1, the data starts at 3 and the next size line at 9. A size
  // of 0 ends the loop.
  for (auto at = got.find("\r\n\r\n") + 4; at < got.size();) {
    auto eol = got.find("\r\n", at);
    auto size = std::stoul(got.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    decoded += got.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  EXPECT_EQ(decoded.size(), body.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(decoded == body);
}

// The instance answers /Kelvara/web/echo in chunks: an HTTP/1.1 browser gets them as chunks, an
// HTTP/1.0 browser gets the plain body up to the end of the connection.
TEST_F(ProxyTest, BodyOfUnknownLengthFollowsTheBrowsersVersion) {
  start();
  struct Case {
    const char* version;
    bool chunked;
  };
  for (const auto& tc : {Case{"HTTP/1.1", true}, Case{"HTTP/1.0", false}}) {
    RawClient c(port_);
    ASSERT_TRUE(c.send("POST /Kelvara/web/echo " + std::string(tc.version) + "\r\nHost: " + host_ +
                       "\r\nCookie: " + cookie_ + "\r\nContent-Length: 4\r\n\r\nping"));
    std::string got;
    // At most 20 reads of one second each, so an answer that never ends fails the checks below
    // instead of hanging the test.
    for (int i = 0; i < 20; ++i) {
      auto piece = c.readSome(1s);
      if (!piece) break;  // the end of the connection ends an HTTP/1.0 answer
      got += *piece;
      // An HTTP/1.1 connection may stay open after the answer, so the zero chunk is the sign to
      // stop.
      if (tc.chunked && got.ends_with("\r\n0\r\n\r\n")) break;
    }
    EXPECT_EQ(statusOf(got), "200") << tc.version << "\n" << got;
    EXPECT_EQ(countHeader(got, "Transfer-Encoding: chunked\r\n"), tc.chunked ? 1 : 0) << got;
    // The framing is compared literally, so the four bytes must arrive as a single chunk.
    EXPECT_EQ(bodyOf(got), tc.chunked ? "4\r\nping\r\n0\r\n\r\n" : "ping") << tc.version;
  }
}

TEST_F(ProxyTest, NoTunnelOrBrokenAnswerGives502) {
  start(false);
  auto res = request("GET", "/Kelvara/web/", "Cookie: " + cookie_ + "\r\n");
  EXPECT_EQ(statusOf(res), "502") << res;
  expectSecurityHeaders(res);
  EXPECT_EQ(countHeader(res, "Content-Type: text/plain; charset=utf-8\r\n"), 1);
  EXPECT_EQ(bodyOf(res), "Instanz-Tunnel nicht verbunden. Kein Fallback.\n");
  // One attempt means that signing in opened nothing and that the failed request was not tried
  // again.
  EXPECT_EQ(loop_.onLoop([this] { return opened_; }), 1);  // counted on the loop thread
  // The bootstrap page needs no tunnel.
  EXPECT_EQ(statusOf(request("GET", "/", "")), "200");
}

TEST_F(ProxyTest, BrokenUpstreamAnswerGives502) {
  start();
  // The Instance reads this request and closes without a byte, so the tunnel opens but yields no
  // answer. The browser gets the same text as with no tunnel at all.
  auto res = request("GET", "/Kelvara/web/broken", "Cookie: " + cookie_ + "\r\n");
  EXPECT_EQ(statusOf(res), "502") << res;
  EXPECT_EQ(bodyOf(res), "Instanz-Tunnel nicht verbunden. Kein Fallback.\n");
}

TEST_F(ProxyTest, CloseEndsTheListenerAndOpenConnections) {
  start();
  RawClient open(port_);
  ASSERT_TRUE(open.connected());
  // An Error is true when it holds a failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(loop_.onLoop([this] { return proxy_->Close(); }));
  // This client never sent a request, so Close has to end idle connections too.
  EXPECT_TRUE(open.closedWithin(2s));
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
  // Closing again must succeed, as the fixture's destructor does so once more.
  EXPECT_FALSE(loop_.onLoop([this] { return proxy_->Close(); }));
}

// Shutdown is Close plus the end of the accept loop: once it returns, the proxy runs nothing.
TEST_F(ProxyTest, ShutdownReturnsOnceTheAcceptLoopHasEnded) {
  start();
  RawClient open(port_);
  ASSERT_TRUE(open.connected());
  EXPECT_EQ(loop_.onLoop([this] { return proxy_->proxy->tasks.size(); }), 1u);
  // The captured this lives in the lambda object, not in the coroutine, so the lambda has a name
  // that outlasts both awaits.
  auto shutdown = [this]() -> asio::awaitable<Error> {
    // Two seconds bound the wait, so an accept loop that does not end cannot hang the test.
    auto limit = Context::background(loop_.executor()).withTimeout(2s);
    auto err = co_await proxy_->Shutdown(limit);
    limit.cancel();
    co_return err;
  };
  EXPECT_FALSE(loop_.await(shutdown()));
  EXPECT_EQ(loop_.onLoop([this] { return proxy_->proxy->tasks.size(); }), 0u);
  EXPECT_TRUE(open.closedWithin(2s));
  EXPECT_FALSE(RawClient(port_).connected());
  EXPECT_FALSE(loop_.await(shutdown()));  // a second one has nothing left to wait for
}

// A WebSocket below /Kelvara/web/ is passed through over one upstream connection, outlives the
// 5 s header limit and the proxy's Close, and carries messages both ways.
TEST_F(ProxyTest, WebSocketPassesThroughAndStaysOpen) {
  start();
  auto outcome = loop_.await(
      [](ProxyTest& t) -> asio::awaitable<std::string> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] =
            co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), t.port_}, kTuple);
        if (ec) co_return "connect: " + ec.message();
        websocket::stream<tcp::socket> ws(std::move(s));
        auto cookie = t.cookie_;
        // The handshake needs the session cookie like any other forwarded request; without one the
        // proxy answers 403.
        ws.set_option(websocket::stream_base::decorator(
            [cookie](websocket::request_type& r) { r.set(http::field::cookie, cookie); }));
        websocket::response_type res;
        std::tie(ec) = co_await ws.async_handshake(res, t.host_, "/Kelvara/web/ws", kTuple);
        if (ec) co_return "handshake: " + ec.message();
        if (res.count(http::field::set_cookie) != 0) co_return "cookie leaked";
        // The upgrade answer must carry the proxy's headers too, although it is not an ordinary
        // response.
        if (res["Cache-Control"] != "no-store") co_return "no security headers";
        boost::beast::flat_buffer b;
        std::tie(ec, std::ignore) = co_await ws.async_read(b, kTuple);
        if (ec || boost::beast::buffers_to_string(b.data()) != "hello from instance")
          co_return "no greeting";
        // The coroutine already runs on the loop, so the call is made directly. All messages after
        // the greeting then travel through a closed proxy.
        t.proxy_->Close();
        for (auto msg : {"first", "after six seconds"}) {
          // The first message tests survival of Close alone; the second waits past the header
          // limit, so a timer left running on the connection would break it.
          if (std::string(msg) != "first") co_await sleepFor(6s);
          std::tie(ec, std::ignore) =
              co_await ws.async_write(asio::buffer(std::string(msg)), kTuple);
          if (ec) co_return "write: " + ec.message();
          b.clear();
          std::tie(ec, std::ignore) = co_await ws.async_read(b, kTuple);
          if (ec) co_return "read: " + ec.message();
          if (boost::beast::buffers_to_string(b.data()) != msg) co_return "wrong echo";
        }
        // A close without error needs the closing handshake to pass in both directions as well.
        std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, kTuple);
        if (ec) co_return "close: " + ec.message();
        co_return "ok";
      }(*this),
      20s);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(loop_.onLoop([this] { return instance_->accepts; }), 1);
  auto seen = loop_.onLoop([this] { return instance_->seen; });
  ASSERT_EQ(seen.size(), 1u);
  // The browser's cookie is withheld from upstream on upgrades just as on plain requests.
  EXPECT_EQ(seen[0].count(http::field::cookie), 0u);
  EXPECT_EQ(seen[0][http::field::upgrade], "websocket");
}

}  // namespace
}  // namespace quorvia::app
