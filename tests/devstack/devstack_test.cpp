/*
 * Runs the stack on an io_context owned by a background thread, while the test thread drives it
 * with blocking HTTP exchanges, coroutines on a short-lived client loop, a raw pool client or
 * plain sockets. A pairing goes from a start request through a confirmation to a binding, and the
 * session test needs that binding before it can open streams. The window test skips pairing and
 * speaks the relay's JSON messages itself, counting credit in both directions. Shutdown has a
 * fixed order: stop() is posted to the loop, the loop is ended and joined, and then the stack is
 * destroyed.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/encoding.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/manager.hpp"
#include "tavrel/session.hpp"
#include "tests/support/event_loop.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_pool_client.hpp"
#include "tests/support/test_ca.hpp"
#include "tools/devstack/stack.hpp"

// The development stack in-process, driven by the connector's own management client and pool
// session over real sockets on loopback.
namespace quorvia::devstack {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace beast = boost::beast;

// The first value goes out as connector_id and the second as secret. The manager, the hand-written
// start request and the pool session share this pair, because the binding is looked up by the
// first and access is checked with the second.
const tavrel::Identity kIdentity{std::string(32, 'c'), std::string(64, 'e')};

// A plain HTTP exchange from the test thread.
struct HttpAnswer {
  unsigned status = 0;
  // Empty when the answer has no Location header.
  std::string location;
  std::string body;
};

HttpAnswer exchange(std::uint16_t port, http::verb method, const std::string& target,
                    const std::string& host, const std::string& body = "",
                    const std::string& origin = "") {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(5s);
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  Request req{method, target, 11};
  req.set(http::field::host, host);
  if (!origin.empty()) req.set(http::field::origin, origin);
  if (!body.empty()) req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  Response res;
  http::read(stream, buffer, res);
  return {res.result_int(), std::string(res[http::field::location]), res.body()};
}

std::uint16_t portOf(const std::string& address) {
  auto colon = address.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
}

// One stack per test. The loop belongs to thread_, so stopping the stack is posted to it instead
// of being called from the test thread.
class DevStackTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUpStack({}); }

  // Separate from SetUp so that a derived fixture can choose other options. When the start fails,
  // the ASSERT returns before the thread exists and gtest skips the test body; TearDown still runs
  // and therefore checks both stack_ and thread_.
  void SetUpStack(const std::string& netns, std::int64_t streamWindow = kDefaultStreamWindow) {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // get the same path, hence the removal before each start.
    state_ = fs::temp_directory_path() / ("devstack-test-" + std::to_string(::getpid()));
    fs::remove_all(state_);
    Options o;
    o.stateDir = state_.string();
    // The fixed pool ports stay free for a stack a developer may be running.
    o.pool01Port = 0;
    o.pool02Port = 0;
    o.netns = netns;
    o.streamWindow = streamWindow;
    auto started = DevStack::Start(io_.get_executor(), o);
    ASSERT_TRUE(started.ok()) << started.err.message();
    stack_ = std::move(started.value);
    certFile_ = std::make_unique<testing::ScopedCertFile>(stack_->caFile());
    // Started last: handlers on io_ run only inside run(), so none of them can run while the stack
    // is still being set up.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (stack_) asio::post(io_, [this] { stack_->stop(); });
    work_.reset();
    if (thread_.joinable()) {
      // Give stop() its turn, then end the loop: bridged connections may still be open.
      std::this_thread::sleep_for(20ms);
      io_.stop();
      // After the join no handler can run any more, so the stack can be destroyed from this thread
      // without racing the loop. The state directory goes last, when nothing uses its files.
      thread_.join();
    }
    stack_.reset();
    certFile_.reset();
    fs::remove_all(state_);
  }

  // Runs a coroutine on a fresh client event loop, as the connector would.
  void client(std::function<asio::awaitable<void>(Context)> body) {
    // Blocks the test thread, so a body may capture the test's locals by reference. Bodies use
    // EXPECT and co_return: gtest's ASSERT macros contain a plain return, which a coroutine must
    // not have.
    EXPECT_TRUE(quorvia::testing::runOnLoop(std::move(body), 10s).finished)
        << "client did not finish";
  }

  std::uint16_t adminPort() const {
    const std::string a = stack_->adminAddress();  // ends with "/"
    return portOf(a.substr(0, a.size() - 1));
  }

  // A new manager for the same identity on each call, so the server sees the same connector again.
  std::shared_ptr<const tavrel::Manager> manager() {
    auto m = tavrel::NewManager(kIdentity, stack_->managementOrigin());
    EXPECT_TRUE(m.ok()) << m.err.message();
    return m.value;
  }

  // Declared first and so destroyed last, after the stack that got its executor. thread_ must
  // already be joined when the members go, or its destructor would terminate the process.
  asio::io_context io_;
  // Keeps run() from returning while no handler is waiting. It is optional so that TearDown can
  // give it up.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  fs::path state_;
  std::unique_ptr<DevStack> stack_;
  std::unique_ptr<testing::ScopedCertFile> certFile_;
  std::thread thread_;
};

// The first three lines have fixed positions; stream_window is searched for, so it may stand
// anywhere. The env file is checked only by its first line.
TEST_F(DevStackTest, WritesItsLinesAndCAFileAndRemovesTheLinesOnStop) {
  const auto& lines = stack_->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "management=" + stack_->managementOrigin());
  EXPECT_EQ(lines[1], "admin=" + stack_->adminAddress());
  EXPECT_EQ(lines[2], "ca_file=" + (state_ / kCAFile).string());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stream_window=4194304"), lines.end());
  std::ifstream ca(state_ / kCAFile);
  std::string pem((std::istreambuf_iterator<char>(ca)), {});
  EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  std::ifstream env(state_ / kEnvFile);
  std::string text((std::istreambuf_iterator<char>(env)), {});
  // Comparing one character more than the line includes the newline, so a longer first line that
  // merely starts the same would not pass.
  EXPECT_EQ(text.substr(0, lines[0].size() + 1), lines[0] + "\n");

  asio::post(io_, [this] { stack_->stop(); });
  // The posted stop() runs on the other thread, so its effect is polled for, at most 200 times 5
  // ms, about one second. TearDown posts stop() again afterwards, so it has to bear a second call.
  for (int i = 0; i < 200 && fs::exists(state_ / kEnvFile); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(state_ / kEnvFile));
  auto confirm = confirmViaAdmin(state_.string(), "all");
  EXPECT_FALSE(confirm.ok()) << "no stack runs with this state any more";
}

// The whole pairing as the connector sees it: pending until the developer confirms through the
// admin address, then ready with a binding that passes the connector's own validation, and a
// reported network recorded with a new version.
TEST_F(DevStackTest, PairingFlowWithTheConnectorsManager) {
  auto m = manager();
  // Carried out of the first client loop, because the confirmation happens on the test thread
  // between two loops: the code is issued in the first, confirmed outside, and the binding read in
  // the second.
  std::string code;
  client([&](Context ctx) -> asio::awaitable<void> {
    auto started = co_await m->Start(ctx);
    EXPECT_TRUE(started.ok()) << started.err.message();
    EXPECT_EQ(started.value.State, "pending");
    EXPECT_EQ(started.value.Code.size(), 64u);
    code = started.value.Code;
    auto polled = co_await m->Status(ctx);
    EXPECT_TRUE(polled.ok()) << polled.err.message();
    EXPECT_EQ(polled.value.State, "pending");
    EXPECT_FALSE(polled.value.Profile.has_value());
  });
  ASSERT_EQ(code.size(), 64u);
  auto page =
      exchange(adminPort(), http::verb::get, "/", "127.0.0.1:" + std::to_string(adminPort()));
  EXPECT_NE(page.body.find(code), std::string::npos) << "the admin page lists the waiting code";

  // The stack is found through its state directory, not through an address passed in. The answer
  // counts the confirmed pairings, here one.
  auto confirmed = confirmViaAdmin(state_.string(), code);
  ASSERT_TRUE(confirmed.ok()) << confirmed.err.message();
  EXPECT_EQ(confirmed.value, "confirmed=1");

  const tavrel::Network lan{"eth0", "192.168.77.0/24", "192.168.77.2"};
  client([&](Context ctx) -> asio::awaitable<void> {
    auto ready = co_await m->Status(ctx);
    EXPECT_TRUE(ready.ok()) << ready.err.message();
    EXPECT_EQ(ready.value.State, "ready");
    if (!ready.value.Profile) co_return;
    // Refers to the answer from before the report. It keeps version 1 throughout, which is what
    // makes it the outdated base for the second report below.
    const auto& p = *ready.value.Profile;
    EXPECT_TRUE(p.Validate(kIdentity.Installation).ok());
    EXPECT_EQ(p.Pool, "pool01");
    // The binding names the pool's public host and port although this stack was started with pool
    // port 0. The connector's route seam has to lead that name to the real listener, as the web
    // stream test does.
    EXPECT_EQ(p.Endpoint, std::string("https://") + settings::kPool01Host + ":9441");
    EXPECT_EQ(p.Version, 1);
    EXPECT_FALSE(p.Policy.LAN.has_value());
    EXPECT_EQ(p.Policy.Services.items, std::vector<std::string>{"web"});

    auto err = co_await m->ReportNetwork(ctx, lan, p, false);
    EXPECT_TRUE(err.ok()) << err.message();
    auto after = co_await m->Status(ctx);
    EXPECT_TRUE(after.ok() && after.value.Profile);
    if (!after.value.Profile) co_return;
    EXPECT_EQ(after.value.Profile->Policy.LAN, lan.CIDR);
    // The report moves the version from 1 to 2 and fills in the LAN, while instance and site stay:
    // it changes the same binding and doesn't create a new one.
    EXPECT_EQ(after.value.Profile->Version, 2);
    EXPECT_EQ(after.value.Profile->Instance, p.Instance);
    EXPECT_EQ(after.value.Profile->Site, p.Site);

    // A report against the old version is refused: the binding moved on.
    const tavrel::Network other{"eth1", "10.9.0.0/16", "10.9.0.1"};
    auto stale = co_await m->ReportNetwork(ctx, other, p, false);
    EXPECT_NE(stale.denied(), nullptr) << stale.message();
    // EXPECT_NE does not stop the body, so the null case is handled here again; it yields 0 and
    // fails the comparison without dereferencing null.
    EXPECT_EQ(stale.denied() ? stale.denied()->Status : 0, 409);
  });

  // Another installation that claims the same identifier with another secret is refused.
  auto impostor = tavrel::NewManager({kIdentity.Installation, std::string(64, 'f')},
                                     stack_->managementOrigin());
  // Making the manager succeeds even with the wrong secret; the refusal comes from the server with
  // the first request.
  ASSERT_TRUE(impostor.ok());
  client([&](Context ctx) -> asio::awaitable<void> {
    auto r = co_await impostor.value->Status(ctx);
    EXPECT_NE(r.err.denied(), nullptr) << r.err.message();
    EXPECT_EQ(r.err.denied() ? r.err.denied()->Status : 0, 403);
  });
}

// The admin page answers only to its own address, and its form takes posts only from itself.
TEST_F(DevStackTest, AdminPageConfirmsByFormAndRefusesForeignRequests) {
  auto m = manager();
  client([&](Context ctx) -> asio::awaitable<void> {
    auto started = co_await m->Start(ctx);
    EXPECT_TRUE(started.ok()) << started.err.message();
  });
  const std::uint16_t port = adminPort();
  const std::string self = "127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(exchange(port, http::verb::get, "/", "localhost:" + std::to_string(port)).status, 403u);
  // Here the Host is right and the Origin is foreign, so this 403 comes from the second check.
  EXPECT_EQ(
      exchange(port, http::verb::post, "/confirm", self, "code=all", "http://evil.example").status,
      403u);
  ASSERT_EQ(stack_->management().pending().size(), 1u) << "a refused post confirms nothing";

  // A well-formed code that no pairing has. The form reports this by redirecting back to the page
  // with failed=1, not with an error status; 303 makes a browser fetch the page with GET.
  auto failed = exchange(port, http::verb::post, "/confirm", self, "code=" + std::string(64, '9'),
                         "http://" + self);
  EXPECT_EQ(failed.status, 303u);
  EXPECT_EQ(failed.location, "/?failed=1");
  auto done = exchange(port, http::verb::post, "/confirm", self, "code=all", "http://" + self);
  EXPECT_EQ(done.status, 303u);
  EXPECT_EQ(done.location, "/?confirmed=1");
  EXPECT_TRUE(stack_->management().binding(kIdentity.Installation).has_value());
  // The German text says that no pairing is waiting, so the confirmed one has left the page.
  EXPECT_NE(exchange(port, http::verb::get, "/", self).body.find("Keine Kopplung wartet"),
            std::string::npos);
}

// A view without a copy: the string has to outlive each use of the result.
std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Takes the string by reference across a suspension. A temporary argument lives long enough only
// because callers await the call in the same expression; storing the awaitable first would leave
// the reference dangling. A short write counts as failure.
asio::awaitable<bool> writeAll(Conn& c, const std::string& s) {
  auto n = co_await c.Write(bytes(s));
  co_return n.ok() && n.value == s.size();
}

// Reads until `enough` holds for what arrived, the stream ends or 64 reads were made.
asio::awaitable<std::string> readUntil(Conn& c, std::function<bool(const std::string&)> enough) {
  std::string out;
  std::vector<std::byte> buf(8192);
  // The condition is tested before each read, so nothing is read once it holds, but the result may
  // contain more than was asked for. With 8192 bytes per read the limit is 512 KiB in total.
  for (int i = 0; i < 64 && !enough(out); ++i) {
    auto n = co_await c.Read(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n.value);
  }
  co_return out;
}

// A masked client text frame with a payload under 126 bytes.
std::string clientTextFrame(const std::string& payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | payload.size());
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// "web" streams of a real pool session reach the instance page and its WebSocket echo.
TEST_F(DevStackTest, WebStreamsReachThePageAndTheEcho) {
  const std::string code = [&] {
    // Calls the management server's handler directly, without HTTP; the connector's own start
    // request is covered by the pairing test.
    auto r = stack_->management().handle(
        "/api/device/start", R"({"connector_id":")" + kIdentity.Installation +
                                 R"(","platform":"mac","secret":")" + kIdentity.Credential + "\"}");
    return std::string(boost::json::parse(r.body).at("code").as_string());
  }();
  ASSERT_EQ(stack_->management().confirm(code).count, 1);
  auto binding = stack_->management().binding(kIdentity.Installation);
  ASSERT_TRUE(binding.has_value());
  tavrel::Seams seams;
  // Leads the pool's host name to this stack's relay on loopback, since the binding's endpoint is
  // not where it listens. Other hosts get no endpoint.
  seams.route = [port =
                     stack_->relayPort()](const std::string& host) -> std::optional<tcp::endpoint> {
    if (host != settings::kPool01Host) return std::nullopt;
    return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  };

  client([&](Context ctx) -> asio::awaitable<void> {
    auto session = co_await tavrel::connect(ctx, kIdentity.Installation, kIdentity.Credential, {},
                                            {}, {}, *binding, seams);
    EXPECT_TRUE(session.ok()) << session.err.message();
    if (!session.ok()) co_return;
    EXPECT_TRUE(session.value->Active());

    auto page = co_await session.value->Open(ctx, "web");
    EXPECT_TRUE(page.ok()) << page.err.message();
    if (!page.ok()) co_return;
    EXPECT_TRUE(co_await writeAll(*page.value,
                                  "GET /Kelvara/web/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                                  "Connection: close\r\n\r\n"));
    // A condition that never holds reads up to the end of the stream. "Connection: close" in the
    // request is what brings that end after the page.
    auto answer = co_await readUntil(*page.value, [](const std::string&) { return false; });
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(kWebTitle), std::string::npos);
    EXPECT_NE(answer.find("</html>"), std::string::npos) << "the page arrives whole";
    page.value->Close();

    auto ws = co_await session.value->Open(ctx, "web");
    EXPECT_TRUE(ws.ok()) << ws.err.message();
    if (!ws.ok()) co_return;
    EXPECT_TRUE(co_await writeAll(*ws.value,
                                  "GET /Kelvara/web/echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n"));
    // The handshake has no length of its own; the empty line ends it.
    auto handshake = co_await readUntil(
        *ws.value, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(handshake.rfind("HTTP/1.1 101", 0), 0u) << handshake;
    const std::string extra = handshake.substr(handshake.find("\r\n\r\n") + 4);
    // Two messages in turn show that the echo keeps the stream open and the frame boundaries
    // intact after the first answer.
    for (const std::string msg : {"Hallo Instanz", "zweite Nachricht"}) {
      EXPECT_TRUE(co_await writeAll(*ws.value, clientTextFrame(msg)));
      // Server frames are not masked, so the length byte stands without 0x80: "Hallo Instanz"
      // comes back as 0x81 0x0D and 13 plain bytes, 15 in all.
      const std::string want =
          std::string{static_cast<char>(0x81), static_cast<char>(msg.size())} + msg;
      auto got = co_await readUntil(
          *ws.value, [&](const std::string& s) { return s.size() + extra.size() >= want.size(); });
      EXPECT_EQ(got, want);
    }
    ws.value->Close();
    session.value->Close();
  });
}

// A masked client binary frame of any size.
std::string clientBinaryFrame(const std::string& payload) {
  const unsigned char mask[4] = {0x21, 0x43, 0x65, 0x87};
  std::string f{static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  // Most significant byte first, as the protocol demands: 300000 is written as 00 00 00 00 00 04
  // 93 E0.
  for (int shift = 56; shift >= 0; shift -= 8) {
    f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff);
  }
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// The payload of the whole unmasked server frames at the start of `wire`, joined.
std::string serverPayload(std::string_view wire) {
  std::string out;
  while (wire.size() >= 2) {
    std::size_t header = 2;
    std::uint64_t n = static_cast<unsigned char>(wire[1]) & 0x7f;
    // 126 and 127 are not lengths but announce 2 or 8 length bytes. A payload of 300 bytes has
    // 126, 0x01, 0x2C: n becomes 1 << 8 | 44 = 300 and the header 4 bytes.
    const std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (wire.size() < header + extra) break;
    if (extra > 0) n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = n << 8 | static_cast<unsigned char>(wire[2 + i]);
    header += extra;
    // Subtracting from the size, which is at least `header` here, cannot overflow; adding `header`
    // to a huge announced length could.
    if (wire.size() - header < n) break;
    out.append(wire.substr(header, static_cast<std::size_t>(n)));
    wire.remove_prefix(header + static_cast<std::size_t>(n));
  }
  return out;
}

// Grants the relay `credit` further bytes on this stream, on top of what it still has.
std::string windowText(const std::string& id, std::int64_t credit) {
  return R"({"type":"window","id":")" + id + R"(","credit":)" + std::to_string(credit) + "}";
}

// A raw pool client on one stream: what it received, and the relay's credit it has used.
struct RawStream {
  testing::RawPoolClient& client;
  std::string id;
  bool creditPerRead;           // give back each "data" at once, as with the fixed windows
  std::int64_t credit = 65536;  // what this client may still send
  std::string received;
  testing::CreditLog log;

  // Reads until `enough` holds for what arrived; false when the stream stalls or fails.
  bool receiveUntil(const std::function<bool(const std::string&)>& enough) {
    // Taken before anything new is read, to keep the order of arrival. The exchange empties the
    // log, so no message is counted twice.
    for (const auto& m : std::exchange(log.others, {})) take(m);
    for (int i = 0; i < 100000 && !enough(received); ++i) {
      auto m = client.read(5s);
      if (!m.ok()) return false;
      take(m.value);
    }
    // Asked again because the loop may also have ended at its message limit.
    return enough(received);
  }

  // Handles window and data messages and ignores other types. The id is not compared, which works
  // as long as the client has a single stream open.
  void take(const std::string& text) {
    auto o = boost::json::parse(text).as_object();
    const std::string type(o.at("type").as_string());
    if (type == "window") credit += o.at("credit").as_int64();
    if (type != "data") return;
    auto bytes = base64Decode(std::string(o.at("data").as_string()));
    received += bytes.value;
    if (creditPerRead) {
      // Credit counts the decoded bytes, not the longer base64 text: "SGFs" is four characters but
      // gives back 3. send() returns an error, so false means success.
      EXPECT_FALSE(client.send(windowText(id, static_cast<std::int64_t>(bytes.value.size()))));
    }
  }
};

// The parameter is the stack's stream window in bytes, with 0 switching the agreement off; the
// inherited tests keep the default.
class DevStackWindowTest : public DevStackTest, public ::testing::WithParamInterface<std::int64_t> {
 protected:
  void SetUp() override { SetUpStack({}, GetParam()); }
};

// A WebSocket message far larger than the fixed window, through a "web" stream to the echo and
// back: with the window agreed the bridged stream grows the connector's window and the answer
// comes into one large grant; switched off, the fixed windows hold, credit for credit.
TEST_P(DevStackWindowTest, WebStreamsUseTheAgreedWindow) {
  const std::int64_t max = GetParam();
  const std::string setting = max == 0 ? "off" : std::to_string(max);
  const auto& lines = stack_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stream_window=" + setting), lines.end());
  std::ifstream caIn(stack_->caFile());
  const std::string pem((std::istreambuf_iterator<char>(caIn)), {});
  // The client offers 4194304 in both runs. With the setting off the relay leaves the header out
  // of its answer, so the fixed windows apply to both sides.
  auto connected = testing::RawPoolClient::Connect(pem, stack_->relayPort(),
                                                   {{testing::kStreamWindowHeader, "4194304"}});
  ASSERT_TRUE(connected.ok()) << connected.err.message();
  auto& client = *connected.value;
  EXPECT_EQ(client.answerHeader(testing::kStreamWindowHeader),
            max == 0 ? std::nullopt : std::optional<std::string>(setting));

  RawStream web{client, std::string(32, 'b'), max == 0, 65536, {}, {}};
  ASSERT_FALSE(client.send(R"({"type":"open","id":")" + web.id + R"(","service":"web"})"));
  auto ready = client.read(5s);
  ASSERT_TRUE(ready.ok()) << ready.err.message();
  ASSERT_NE(ready.value.find(R"("ready")"), std::string::npos) << ready.value;
  const std::string upgrade =
      "GET /Kelvara/web/echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  // The upgrade request uses up credit like any other data, so it goes through the same accounting
  // as the large message.
  ASSERT_FALSE(testing::sendWithinCredit(client, web.id, upgrade, web.credit, web.log));
  // Returning the head's bytes leaves the relay with exactly 65536 in both runs, the starting
  // point for the raise below.
  web.creditPerRead = true;  // the answer's head, as small as it is
  ASSERT_TRUE(web.receiveUntil(
      [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }));
  ASSERT_EQ(web.received.rfind("HTTP/1.1 101", 0), 0u) << web.received;
  // Frames start behind these bytes. The echo has had no message yet, so the head is all that has
  // arrived.
  const std::size_t head = web.received.size();
  web.creditPerRead = max == 0;
  // Everything given back so far left the relay 65536; with the window agreed, raise it to M.
  if (max != 0) {
    // For the default this is 4194304 - 65536 = 4128768. Granting the full maximum would exceed
    // the agreed window by 65536.
    ASSERT_FALSE(client.send(windowText(web.id, max - 65536)));
  }

  // More than four times the fixed window of 65536, so with the setting off neither direction can
  // finish unless credit is returned along the way.
  const std::string message = testing::bulkPattern(0, 300000);
  auto err =
      testing::sendWithinCredit(client, web.id, clientBinaryFrame(message), web.credit, web.log);
  ASSERT_FALSE(err) << err.message();
  const auto echoed = [&](const std::string& s) {
    return serverPayload(std::string_view(s).substr(head)).size() >= message.size();
  };
  ASSERT_TRUE(web.receiveUntil(echoed)) << web.received.size() << " bytes";
  // A plain comparison, so that a failure does not print two strings of 300000 bytes.
  EXPECT_TRUE(serverPayload(std::string_view(web.received).substr(head)) == message);

  auto st = stack_->relay().stream(web.id);
  ASSERT_TRUE(st.has_value());
  // Both sides count the handshake and the frame headers too, not just the message.
  EXPECT_EQ(st->sentBytes, web.received.size());
  if (max == 0) {
    EXPECT_EQ(st->connectorWindow, 65536);
    // With fixed windows the relay returns credit in small portions; a single larger grant would
    // mean that a window had grown.
    for (auto c : web.log.windows) EXPECT_LE(c, 8192);
  } else {
    EXPECT_GT(st->connectorWindow, 65536) << "the relay grew the bridged stream's window";
    EXPECT_GT(*std::max_element(web.log.windows.begin(), web.log.windows.end()), 65536);
    // The credit given to the relay is exactly the returned head plus the raise. Had the answer
    // needed more, later window messages would have made this sum larger.
    EXPECT_EQ(st->windows, max - 65536 + static_cast<std::int64_t>(head))
        << "the answer came within the one large grant";
  }
  EXPECT_TRUE(stack_->relay().malformed().empty());
}

// Runs the test twice, once with 4194304 and once with the agreement off.
INSTANTIATE_TEST_SUITE_P(Settings, DevStackWindowTest,
                         ::testing::Values(kDefaultStreamWindow, std::int64_t{0}));

// With a namespace, a connector inside it finds the management server at the same loopback
// address, and its own loopback servers appear on the host's loopback at the same port.
TEST(DevStackNetns, ServesInsideAndMirrorsListenersOut) {
  QUORVIA_REQUIRE_NETNS();
  testsupport::Netns ns("dvs");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip("link set lo up"));
  const auto state = fs::temp_directory_path() / ("devstack-netns-" + std::to_string(::getpid()));
  asio::io_context io;
  std::vector<std::string> notes;
  // Notes are added on the loop's thread and searched on the test thread.
  std::mutex notesMu;
  Options o;
  o.stateDir = state.string();
  o.pool01Port = 0;
  o.pool02Port = 0;
  o.netns = ns.name();
  o.note = [&](const std::string& line) {
    std::lock_guard lock(notesMu);
    notes.push_back(line);
  };
  auto started = DevStack::Start(io.get_executor(), o);
  ASSERT_TRUE(started.ok()) << started.err.message();
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  // A listener inside the namespace, on a port that is free on the host's loopback as well
  // (the kernel picks it there), so that the mirror can take the same port here.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  const int pick = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose. getsockname writes the choice back into `sa`, which then serves
  // for the bind inside and the connection from the host.
  ASSERT_EQ(::bind(pick, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(pick, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(pick);
  const std::uint16_t port = ntohs(sa.sin_port);
  // A socket stays in the namespace it was created in, so the ordinary bind, listen and accept
  // calls below act inside although this thread is on the host.
  const int inside = ns.socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(inside, 0);
  ASSERT_EQ(::bind(inside, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(inside, 4), 0);

  // From inside: the management server answers at the host's management address.
  const std::uint16_t management = portOf(started.value->managementOrigin());
  const int probe = ns.socket(AF_INET, SOCK_STREAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(management);
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // An empty object names no connector, so 400 is the expected answer and proves that the
  // management server itself was reached, without any pairing.
  const std::string req =
      "POST /api/device/profile HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  ASSERT_EQ(::write(probe, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[256] = {};
  ASSERT_GT(::read(probe, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 400", 0), 0u) << buf;
  ::close(probe);

  // From the host: the namespace's listener at the same port, once the mirror has seen it.
  int host = -1;
  // The mirror needs time to notice the listener, so this tries 100 times at 50 ms, about five
  // seconds. Each try takes a new socket, because one whose connect failed cannot be relied on for
  // another.
  for (int i = 0; i < 100 && host < 0; ++i) {
    std::this_thread::sleep_for(50ms);
    host = ::socket(AF_INET, SOCK_STREAM, 0);
    sa.sin_port = htons(port);
    if (::connect(host, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(host);
      host = -1;
    }
  }
  ASSERT_GE(host, 0) << "port " << port << " was not mirrored";
  // The host's connection ends at the mirror; what is accepted here is the mirror's own connection
  // inside the namespace. The four bytes below have to cross both.
  const int accepted = ::accept(inside, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::write(host, "ping", 4), 4);
  char got[5] = {};
  EXPECT_EQ(::read(accepted, got, 4), 4);
  EXPECT_STREQ(got, "ping");
  {
    std::lock_guard lock(notesMu);
    EXPECT_NE(
        std::find(notes.begin(), notes.end(), "mirror=http://127.0.0.1:" + std::to_string(port)),
        notes.end());
  }
  ::close(accepted);
  ::close(host);
  ::close(inside);

  // The same order as in the fixture's TearDown: stop on the loop, end and join it, then destroy
  // the stack.
  asio::post(io, [&] { started.value->stop(); });
  work.reset();
  std::this_thread::sleep_for(20ms);
  io.stop();
  loop.join();
  started.value.reset();
  fs::remove_all(state);
}

TEST(LoopbackListeners, ReadsListeningLoopbackSocketsOnly) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   2: 0100007F:A000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0\n"
      "   3: 0200A8C0:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n";
  EXPECT_EQ(loopbackListeners(table), (std::set<std::uint16_t>{0x1F90, 0x16}));
}

}  // namespace
}  // namespace quorvia::devstack
