/*
 * Runs an HTTP server on a loopback port and checks its answers, limits, streaming, takeover and
 * closing through blocking client sockets. The server lives on the event loop thread behind loop_,
 * while the test thread plays the client and goes through onLoop to read counters or call Close,
 * so server state stays on one thread. A test calls start before it connects, because start fills
 * port_ for the clients and served_, the future that holds what Serve returns. Where a time has a
 * lower bound, the bound sits a little under the configured limit to allow for clock and
 * scheduling slack.
 */
#include "internal/httpd/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/httpd/harness.hpp"

namespace quorvia::httpd {
namespace {

using namespace std::chrono_literals;
using testloop::Loop;
using testloop::RawClient;

// A server on 127.0.0.1:0 driven from the test thread.
class ServerTest : public ::testing::Test {
 protected:
  // Destroys the server on the loop thread, where its coroutines run, while that thread is still
  // alive. Left to the member destructors, it would be torn down on the test thread instead.
  ~ServerTest() override {
    if (server_) loop_.onLoop([this] { server_.reset(); });
  }

  // Builds the server and its listener on the loop thread and returns once both exist. Capturing
  // by reference is sound because onLoop blocks until the task has run. A second call in one test
  // replaces the former server on that same thread and overwrites port_ and served_.
  template <class H>
  void start(Limits limits, H handler) {
    loop_.onLoop([&] {
      server_ = std::make_unique<Server>(Context::background(loop_.executor()), limits,
                                         std::move(handler));
      asio::ip::tcp::acceptor acc(loop_.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
      // Port 0 makes the system choose a free port, so the number has to be read before the
      // acceptor moves into Serve.
      port_ = acc.local_endpoint().port();
      // spawn only starts Serve and hands back its future. Waiting for it here, as await does,
      // would block the loop thread on work that needs that same thread.
      served_ = loop_.spawn(server_->Serve(std::move(acc)));
    });
  }

  // Declared first so that it is destroyed last: the server and the future go while the io_context
  // they refer to still exists.
  Loop loop_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::future<Error> served_;
};

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple returns the timer's error as a value, so a cancelled wait simply ends the sleep
  // instead of throwing through the handler.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The 11 is HTTP/1.1 in Beast's notation. No Content-Length is set here, so the tests that look
// for one show that the server adds it.
http::response<http::string_body> textAnswer(http::status s, std::string body) {
  http::response<http::string_body> res{s, 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = std::move(body);
  return res;
}

// Answers with the method, target, one header field and the body read within 10 bytes.
Handler echoHandler() {
  return [](const Request& req,
            const Context&) -> asio::awaitable<http::response<http::string_body>> {
    // Ten bytes pass and eleven do not. The error's own text becomes the 413 body, which lets a
    // test recognise the cause from the answer.
    auto body = co_await req.readBody(10);
    if (body.err) co_return textAnswer(http::status::payload_too_large, body.err.message());
    co_return textAnswer(http::status::ok,
                         std::string(req.header.method_string()) + " " + std::string(req.target()) +
                             " x=" + std::string(req.field("X-Test")) + " body=" + body.value);
  };
}

TEST_F(ServerTest, AnswersRequestsOnOneKeptAliveConnectionAndBoundsTheBody) {
  start(Limits{}, echoHandler());
  RawClient c(port_);
  ASSERT_TRUE(c.connected());

  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // All four requests use the same connection, so a body left partly unread would spoil the next
  // answer. The chunked case carries pieces of 3 and 2 bytes and must reach the handler joined as
  // "abcde"; the last case fills the limit of 10 exactly.
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n", "200", "GET /a?b=1 x=one body="},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "200",
       "POST /p x= body=hello"},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "200", "POST /c x= body=abcde"},
      {"POST /exact HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", "200",
       "POST /exact x= body=0123456789"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(tc.request));
    auto res = c.readResponse();
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status. The next check ties
    // the body to the blank line before it, so stray bytes at either end of the body fail.
    EXPECT_EQ(res.substr(0, 12), "HTTP/1.1 " + tc.status) << tc.request;
    EXPECT_TRUE(res.ends_with("\r\n\r\n" + tc.body)) << res;
    EXPECT_NE(res.find("Content-Length: " + std::to_string(tc.body.size())), std::string::npos);
  }

  // Eleven bytes exceed the handler's limit: its own answer, then the connection ends because
  // part of the body was never read.
  ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890"));
  auto res = c.readResponse();
  EXPECT_EQ(res.substr(0, 12), "HTTP/1.1 413");
  EXPECT_NE(res.find(kBodyTooLargeText), std::string::npos);
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST_F(ServerTest, MalformedAndOversizedHeadersAreRefused) {
  Limits limits;
  limits.maxHeaderBytes = 1024;
  start(limits, echoHandler());

  struct Case {
    std::string request;
    std::string status;
  };
  const std::string filler(900, 'a');
  const std::string tooMuch(1100, 'a');
  // The limit counts the header as a whole. The first request is 16 + 9 + 8 + 900 + 4 = 937 bytes
  // and passes under 1024; the second is 1137. In the third neither filler line exceeds the limit
  // alone, but together they make 1841.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + filler + "\r\n\r\n", "200"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + tooMuch + "\r\n\r\n", "431"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: " + filler + "\r\nX-B: " + filler + "\r\n\r\n", "431"},
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400"},
  };
  for (const auto& tc : cases) {
    // A refusal ends the connection, so each case needs a new one.
    RawClient c(port_);
    ASSERT_TRUE(c.send(tc.request));
    auto res = c.readResponse();
    EXPECT_EQ(res.substr(0, 12), "HTTP/1.1 " + tc.status) << tc.request.substr(0, 40);
    if (tc.status != "200") {
      EXPECT_TRUE(c.closedWithin(2s));
    }
  }
}

TEST_F(ServerTest, TimeLimitsCutSlowClientsAtTheirLimit) {
  Limits limits;
  limits.readHeader = 200ms;
  limits.readRequest = 400ms;
  limits.idle = 400ms;
  start(limits, echoHandler());

  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds atLeast;
  };
  // The first two cases run into readHeader at 200 ms. The third has a complete header, so that
  // limit no longer applies and readRequest ends it at 400 ms; its lower bound of 350 ms would
  // fail if the header limit had cut it.
  const Case cases[] = {
      {"nothing sent", "", 150ms},
      {"header unfinished", "GET / HTTP/1.1\r\nHost: h\r\n", 150ms},
      {"body unfinished", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab", 350ms},
  };
  for (const auto& tc : cases) {
    RawClient c(port_);
    // The clock starts after the connect, so the server may have begun its own count slightly
    // earlier. That is one reason the lower bounds lie 50 ms under the limits.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(tc.sent) || tc.sent.empty());
    // closedWithin drops whatever arrives before the end, so this checks when the connection
    // closes and not whether an answer came first.
    EXPECT_TRUE(c.closedWithin(3s)) << tc.name;
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, tc.atLeast) << tc.name;
    EXPECT_LT(took, 1500ms) << tc.name;
  }

  // A request that comes in time is answered, and the kept-alive connection then ends after the
  // idle limit (400 ms), not the header limit.
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readResponse().substr(0, 12), "HTTP/1.1 200");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
}

// A connection that sends nothing is under the header limit from its accept on, whether the
// server keeps idle connections for long or has no idle limit at all.
TEST_F(ServerTest, SilentConnectionEndsAtTheHeaderLimitWhateverTheIdleLimit) {
  // Zero stands for no idle limit. Each round starts a fresh server, and the client connects to
  // the new port_ that start has just stored.
  for (Clock::duration idle : {Clock::duration::zero(), Clock::duration(30s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    Limits limits;
    limits.readHeader = 200ms;
    limits.idle = idle;
    start(limits, echoHandler());
    RawClient c(port_);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(ServerTest, SlowHandlerIsNotCutByTheHeaderLimit) {
  Limits limits;
  limits.readHeader = 200ms;
  start(limits,
        [](const Request&, const Context&) -> asio::awaitable<http::response<http::string_body>> {
          // The handler takes 500 ms against a header limit of 200 ms, so a header timer still
          // running after the header was read would cut the answer off.
          co_await sleepFor(500ms);
          co_return textAnswer(http::status::ok, "late");
        });
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = c.readResponse(3s);
  EXPECT_TRUE(res.ends_with("late")) << res;
}

// A streamed answer to HEAD is its header alone: neither body pieces nor the last chunk may
// follow, or the next answer on the connection would start with them.
TEST_F(ServerTest, StreamedAnswerToHeadIsTheHeaderAlone) {
  // The handler writes the same body for HEAD and GET and never looks at the method, so leaving
  // the body out for HEAD is up to the Exchange. The target selects between a counted and a
  // chunked body, since each has its own way to leak bytes.
  start(Limits{}, ExchangeHandler([](Exchange& ex, const Context&) -> asio::awaitable<void> {
          http::response_header<> h;
          h.result(http::status::ok);
          h.set(http::field::content_type, "text/plain");
          if (ex.request().target() == "/sized") {
            h.set(http::field::content_length, "5");
          } else {
            h.set(http::field::transfer_encoding, "chunked");
          }
          // A write that yields an error ends the handler at once, as there is no use in sending
          // more on that connection.
          if (co_await ex.writeHeader(std::move(h))) co_return;
          const std::string body = "hello";
          if (co_await ex.writeBody(std::as_bytes(std::span(body)))) co_return;
          co_await ex.finish();
        }));
  struct Case {
    const char* target;
    std::string body;  // as the GET answer carries it
  };
  const Case cases[] = {{"/chunked", "5\r\nhello\r\n0\r\n\r\n"}, {"/sized", "hello"}};
  for (const auto& tc : cases) {
    RawClient c(port_);
    const std::string t = tc.target;
    // Both requests go out in one send, so the GET's answer lies right behind the HEAD's and any
    // surplus byte between them shows.
    ASSERT_TRUE(c.send("HEAD " + t + " HTTP/1.1\r\nHost: h\r\n\r\nGET " + t +
                       " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string got;
    // readResponse does not fit here: it would wait for the 5 bytes that the HEAD answer's
    // Content-Length announces, and it does not decode chunks. The loop gathers raw bytes until
    // the GET body is there, with at most 20 reads of up to a second.
    for (int i = 0; i < 20 && !got.ends_with(tc.body); ++i) got += c.readSome(1s).value_or("");
    auto firstEnd = got.find("\r\n\r\n");
    ASSERT_NE(firstEnd, std::string::npos) << got;
    // The GET's answer follows the HEAD's header directly, and carries the whole body.
    EXPECT_EQ(got.substr(firstEnd + 4, 12), "HTTP/1.1 200") << tc.target << "\n" << got;
    // The search starts behind the first header and so finds the end of the second one, ahead of
    // the blank line that closes the chunked body.
    auto secondEnd = got.find("\r\n\r\n", firstEnd + 4);
    ASSERT_NE(secondEnd, std::string::npos) << got;
    EXPECT_EQ(got.substr(secondEnd + 4), tc.body) << tc.target;
  }
}

// A handler that waits for its context; records whether the context ended.
struct Hanging {
  // The counters are shared with the handler's copies and change on the loop thread, so the tests
  // read them through onLoop.
  std::shared_ptr<int> started = std::make_shared<int>(0);
  std::shared_ptr<int> ended = std::make_shared<int>(0);
  Handler handler() {
    // The captures live in the closure and not in the coroutine's frame, so the handler object
    // must outlast a request that is suspended in ctx.wait().
    return [s = started, e = ended](
               const Request&,
               const Context& ctx) -> asio::awaitable<http::response<http::string_body>> {
      ++*s;
      co_await ctx.wait();
      ++*e;
      co_return textAnswer(http::status::ok, "after");
    };
  }
};

TEST_F(ServerTest, CloseEndsListenerAndEveryOpenConnection) {
  Hanging h;
  start(Limits{}, h.handler());
  RawClient idle(port_);
  RawClient active(port_);
  ASSERT_TRUE(active.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Polls for up to a second until the request is inside the handler. The idle client connected
  // first and connections are accepted in order, so by then both are counted.
  for (int i = 0; i < 200 && loop_.onLoop([&] { return *h.started; }) == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(loop_.onLoop([&] { return server_->openConnections(); }), 2u);

  auto t0 = std::chrono::steady_clock::now();
  // An Error converts to true when it holds one, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE(loop_.onLoop([&] { return server_->Close(); }));
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_TRUE(active.closedWithin(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The handler got past ctx.wait(), so Close ended the request's context as well as its socket.
  EXPECT_EQ(loop_.onLoop([&] { return *h.ended; }), 1);
  ASSERT_EQ(served_.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(isServerClosed(served_.get()));
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
  EXPECT_FALSE(loop_.onLoop([&] { return server_->Close(); }));  // a second Close is harmless
}

TEST_F(ServerTest, ShutdownLetsActiveRequestsFinishAndClosesIdleOnes) {
  start(Limits{},
        [](const Request&, const Context&) -> asio::awaitable<http::response<http::string_body>> {
          co_await sleepFor(300ms);
          co_return textAnswer(http::status::ok, "finished");
        });
  RawClient idle(port_);
  RawClient active(port_);
  ASSERT_TRUE(active.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Gives the request time to reach the handler; were it still unread, Shutdown could take this
  // connection for an idle one.
  std::this_thread::sleep_for(50ms);

  auto t0 = std::chrono::steady_clock::now();
  // The server is passed as a parameter because the lambda is a temporary: a capture would be gone
  // once the coroutine first suspends, while parameters are kept in its frame.
  auto done = loop_.spawn([](Server& s) -> asio::awaitable<Error> {
    auto ctx = Context::background(co_await asio::this_coro::executor).withTimeout(3s);
    co_return co_await s.Shutdown(ctx);
  }(*server_));
  // The handler still has about 250 ms to go, so a close within 200 ms shows that idle connections
  // do not wait for active ones.
  EXPECT_TRUE(idle.closedWithin(200ms));
  auto res = active.readResponse(2s);
  EXPECT_TRUE(res.ends_with("finished")) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(isServerClosed(served_.get()));
}

TEST_F(ServerTest, ShutdownClosesAHangingRequestWhenItsDeadlinePasses) {
  Hanging h;
  start(Limits{}, h.handler());
  RawClient active(port_);
  ASSERT_TRUE(active.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 200 && loop_.onLoop([&] { return *h.started; }) == 0; ++i)
    std::this_thread::sleep_for(5ms);

  auto t0 = std::chrono::steady_clock::now();
  auto done = loop_.spawn([](Server& s) -> asio::awaitable<Error> {
    // This handler returns only when its context ends, so Shutdown cannot finish by waiting and
    // has to run into these 300 ms. It then reports the context's deadline error, and the hanging
    // connection is closed.
    auto ctx = Context::background(co_await asio::this_coro::executor).withTimeout(300ms);
    co_return co_await s.Shutdown(ctx);
  }(*server_));
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(done.get().message(), kContextDeadline);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(active.closedWithin(1s));
}

// At its limit the server makes room by closing the connection that has waited longest for a
// request; when every connection is inside one, a newcomer gets 503 and is closed at once.
TEST_F(ServerTest, AtTheConnectionLimitTheLongestWaitingGoesOrTheNewcomerIsRefused) {
  auto hanging = std::make_shared<int>(0);
  Limits limits;
  limits.maxConnections = 2;
  start(limits, Handler([hanging](const Request& req, const Context& ctx)
                            -> asio::awaitable<http::response<http::string_body>> {
          if (req.target() == "/hang") {
            ++*hanging;
            co_await ctx.wait();
          }
          co_return textAnswer(http::status::ok, "answered");
        }));
  auto open = [&] { return loop_.onLoop([&] { return server_->openConnections(); }); };
  // Polls for up to 2 s and evaluates the condition once more at the end, so a change during the
  // last sleep still counts.
  auto until = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string hang = "GET /hang HTTP/1.1\r\nHost: h\r\n\r\n";

  // Waiting for the count after each connect fixes the order in which the two began to wait, which
  // decides who is closed later.
  RawClient first(port_);
  ASSERT_TRUE(until([&] { return open() == 1; }));
  RawClient second(port_);
  ASSERT_TRUE(until([&] { return open() == 2; }));

  // Both wait for a request; the one that waited longer goes.
  RawClient third(port_);
  ASSERT_TRUE(third.send(get));
  EXPECT_TRUE(third.readResponse().ends_with("answered"));
  EXPECT_TRUE(first.closedWithin(1s));
  // readSome gives an empty string when time runs out and nullopt when the peer has closed, so
  // this comparison proves that the connection is still open.
  EXPECT_EQ(second.readSome(200ms), std::string()) << "still open, nothing said";

  // Kept alive after its answer, the third waits again, but for less time than the second.
  RawClient fourth(port_);
  ASSERT_TRUE(fourth.send(hang));
  ASSERT_TRUE(until([&] { return loop_.onLoop([&] { return *hanging; }) == 1; }));
  EXPECT_TRUE(second.closedWithin(1s));
  RawClient fifth(port_);
  ASSERT_TRUE(fifth.send(hang));
  ASSERT_TRUE(until([&] { return loop_.onLoop([&] { return *hanging; }) == 2; }));
  EXPECT_TRUE(third.closedWithin(1s));

  // Both inside a request: nobody to make room, so the newcomer is refused.
  RawClient sixth(port_);
  // The sixth client sends nothing: the refusal comes on connecting, without waiting for a
  // request.
  auto refused = sixth.readResponse(2s);
  EXPECT_EQ(refused.substr(0, 33), "HTTP/1.1 503 Service Unavailable\r") << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n503 Service Unavailable\n")) << refused;
  EXPECT_TRUE(sixth.closedWithin(1s));
  EXPECT_EQ(open(), 2u);
  EXPECT_EQ(fourth.readSome(100ms), std::string());
  EXPECT_EQ(fifth.readSome(100ms), std::string());
}

// Answers 101, takes the connection over and echoes through it (including bytes that arrived
// together with the request header).
TEST_F(ServerTest, TakenOverConnectionOutlivesClose) {
  start(Limits{}, ExchangeHandler([](Exchange& ex, const Context&) -> asio::awaitable<void> {
          http::response_header<> h;
          h.result(http::status::switching_protocols);
          h.set(http::field::connection, "Upgrade");
          h.set(http::field::upgrade, "echo");
          auto up = co_await ex.takeOver(std::move(h));
          if (up.err) co_return;
          // The echo runs as its own coroutine and owns the connection through its parameter, so
          // the handler can return at once. It ends when a read fails.
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](Upgraded u) -> asio::awaitable<void> {
                // Bytes that came with the header were already taken from the socket, so a later
                // Read would not return them; they are echoed first to keep the order.
                if (!u.buffered.empty()) {
                  co_await u.conn->Write(std::as_bytes(std::span(u.buffered)));
                }
                std::array<std::byte, 256> b;
                for (;;) {
                  auto r = co_await u.conn->Read(b);
                  if (r.err) co_return;
                  co_await u.conn->Write(std::span(b.data(), r.value));
                }
              }(std::move(up.value)),
              asio::detached);
        }));
  RawClient c(port_);
  ASSERT_TRUE(
      c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly"));
  std::string got;
  for (int i = 0; i < 20 && got.find("early") == std::string::npos; ++i)
    got += c.readSome(1s).value_or("");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101");
  EXPECT_TRUE(got.ends_with("\r\n\r\nearly")) << got;
  // After the takeover the server no longer counts the connection, which is why the Close below
  // leaves it alone.
  EXPECT_EQ(loop_.onLoop([&] { return server_->openConnections(); }), 0u);

  loop_.onLoop([&] { return server_->Close(); });
  ASSERT_TRUE(c.send("later"));
  EXPECT_EQ(c.readSome(2s).value_or("<closed>"), "later");
}

}  // namespace
}  // namespace quorvia::httpd
