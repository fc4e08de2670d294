// The built quorvia-connect program on its whole road, in namespaces the test makes (see
// world.hpp): pairing through the control API, the network report, approval, the pool session
// with the relay double, relay-opened TCP and UDP streams to a device, the instance page and a
// WebSocket through the instance proxy, a session cut by the relay, and the site address taken
// away and given back. The program has no timing seams, so the polling cycle (5 s) and the
// network watch (1 s) are waited for in real time, each wait with a bounded deadline.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <regex>

#include "internal/base/descriptor_limit.hpp"
#include "internal/base/encoding.hpp"
#include "quorvia/build_settings.hpp"
#include "tests/e2e/world.hpp"

namespace quorvia::e2e {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::RelayDouble;

// The polling cycle of the controller, and room for a slow machine on top of it.
constexpr milliseconds kCycle = 5000ms;
constexpr milliseconds kSlack = 2500ms;

const std::string kCode(64, 'c');

// The control API behind the launch line, reached from inside the site namespace.
class ControlAPI {
 public:
  ControlAPI(const World& world, std::uint16_t port, std::string token)
      : world_(world), port_(port), token_(std::move(token)) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  Reply get(const std::string& path) const {
    return world_.http(port_, "GET " + path + " HTTP/1.1\r\nHost: " + host() +
                                  "\r\nAuthorization: Local " + token_ +
                                  "\r\nConnection: close\r\n\r\n");
  }

  Reply post(const std::string& path, const std::string& body) const {
    return world_.http(
        port_, "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Local " +
                   token_ + "\r\nOrigin: http://" + host() +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  // The state document; an empty object (and a test failure) when there is none.
  json::object state() const {
    Reply r = get("/api/state");
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (r.status != 200 || ec || !v.is_object()) {
      ADD_FAILURE() << "no state document: " << r.raw;
      return {};
    }
    return v.get_object();
  }

  // Waits until the state document satisfies pred.
  bool stateBecomes(const std::function<bool(const json::object&)>& pred, milliseconds limit,
                    json::object* last = nullptr) const {
    json::object seen;
    bool ok = eventually(
        [&] {
          seen = state();
          return pred(seen);
        },
        limit);
    if (last != nullptr) *last = seen;
    return ok;
  }

 private:
  const World& world_;
  std::uint16_t port_;
  std::string token_;
};

std::string text(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool flag(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

bool active(const json::object& s) {
  return flag(s, "active");
}

// A UDP payload in the datagram framing of a stream: two length bytes, big-endian, then it.
std::string framed(const std::string& payload) {
  std::string out;
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  return out + payload;
}

std::string requestsFor(const testing::ManagementDouble& m, const std::string& path) {
  std::string bodies;
  for (const auto& r : m.requests()) {
    if (r.target == path) bodies += r.body + "\n";
  }
  return bodies;
}

std::size_t countFor(const testing::ManagementDouble& m, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : m.requests()) n += r.target == path ? 1u : 0u;
  return n;
}

// Sec-WebSocket-Accept for a key (RFC 6455, section 4.2.2).
std::string websocketAccept(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

// One unfragmented WebSocket text frame with a payload under 126 bytes; masked as a client
// sends it, or plain as a server does.
std::string wsFrame(const std::string& payload, bool masked) {
  std::string out;
  out += static_cast<char>(0x81);
  out += static_cast<char>((masked ? 0x80 : 0) | payload.size());
  if (!masked) return out + payload;
  const std::array<char, 4> mask{0x11, 0x22, 0x33, 0x44};
  out.append(mask.data(), mask.size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// The payload of the first whole text frame in `bytes`, unmasked; nothing if it is incomplete.
std::optional<std::string> wsPayload(const std::string& bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x81) return std::nullopt;
  const bool masked = (static_cast<unsigned char>(bytes[1]) & 0x80) != 0;
  const std::size_t n = static_cast<unsigned char>(bytes[1]) & 0x7f;
  const std::size_t head = masked ? 6 : 2;
  if (n >= 126 || bytes.size() < head + n) return std::nullopt;
  std::string out = bytes.substr(head, n);
  if (masked) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(out[i] ^ bytes[2 + i % 4]);
  }
  return out;
}

// The instance's web service behind the "web" streams: a WebSocket handshake gets its switch
// and a first frame, every other request a small page that also sets a cookie.
std::optional<RelayDouble::ServiceReply> instance(const std::string& received, bool) {
  auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  static const std::regex keyLine(R"(\r\nSec-WebSocket-Key: *([^\r]+)\r\n)", std::regex::icase);
  std::smatch m;
  const std::string head = received.substr(0, end + 2);
  if (std::regex_search(head, m, keyLine)) {
    return RelayDouble::ServiceReply{
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
            websocketAccept(m[1]) + "\r\n\r\n" + wsFrame("instance hello", false),
        false, false};
  }
  const std::string body = "<h1>Kelvara instance</h1>";
  return RelayDouble::ServiceReply{
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: instance=secret\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
      true, false};
}

// The identifier of the newest stream the program opened for the web service.
std::string latestWebStream(const RelayDouble& relay) {
  std::string id;
  for (const auto& in : relay.received("open")) {
    auto st = relay.stream(in.id);
    if (st && st->service == "web") id = in.id;
  }
  return id;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVIA_REQUIRE_NETNS();
    world_.emplace();
    ASSERT_EQ(world_->problem(), "");
  }

  // A TCP stream from the relay to the device: bytes both ways, then each side half-closes
  // while the other still sends, and the stream ends without a "close".
  void tcpRoundTrip(std::uint16_t port, const std::string& tag) {
    SCOPED_TRACE("TCP stream " + tag);
    World& w = *world_;
    Socket listener = w.deviceSocket(SOCK_STREAM, port);
    ASSERT_TRUE(listener.valid());
    const std::string id = w.relay().openNetwork(kDeviceAddress, port, "tcp");
    ASSERT_FALSE(id.empty());
    std::string peer;
    Socket device = listener.accept(5s, &peer);
    ASSERT_TRUE(device.valid()) << "the program did not dial the device";
    // The dial leaves from the approved interface with its address.
    EXPECT_EQ(peer.substr(0, peer.find(':')), kSiteAddress);
    ASSERT_TRUE(w.relay().waitFor(
        [&](const RelayDouble& rd) {
          auto st = rd.stream(id);
          return st && st->ready;
        },
        5s));

    const std::string down = "relay to device " + tag;
    w.relay().write(id, down);
    std::string got;
    EXPECT_TRUE(device.readUntil(
        got, [&](const std::string& s) { return s.size() >= down.size(); }, 5s));
    EXPECT_EQ(got, down);

    const std::string up = "device to relay " + tag;
    ASSERT_TRUE(device.sendAll(up));
    EXPECT_TRUE(
        w.relay().waitFor([&](const RelayDouble& rd) { return rd.stream(id)->received == up; }, 5s))
        << describe(id);

    // The relay ends its direction: the device reads the end and can still answer.
    w.relay().end(id);
    std::string rest;
    EXPECT_TRUE(device.readToEnd(rest, 5s)) << "the device did not see the relay's end";
    EXPECT_EQ(rest, "");
    ASSERT_TRUE(device.sendAll(" after end"));
    EXPECT_TRUE(w.relay().waitFor(
        [&](const RelayDouble& rd) { return rd.stream(id)->received == up + " after end"; }, 5s))
        << describe(id);
    EXPECT_FALSE(w.relay().stream(id)->connectorEnded);

    // The device ends its direction: the relay sees "end", and the stream is done.
    ASSERT_TRUE(device.shutdownWrite());
    EXPECT_TRUE(
        w.relay().waitFor([&](const RelayDouble& rd) { return rd.stream(id)->connectorEnded; }, 5s))
        << describe(id);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.relay().stream(id)->closes, 0) << "both sides ended, so no close is due";
  }

  // Pairs through the one-shot pairing mode; the management double then answers with a binding
  // for the site network, so the program's first cycle opens the session.
  void pairApproved() {
    World& w = *world_;
    w.management().answer("/api/device/start",
                          Answer::json(R"({"state":"pending","code":")" + kCode + R"("})"));
    testing::Outcome pair = w.runOnce({"-pair"}, 20s);
    ASSERT_EQ(pair.status, 0) << pair.err;
    w.management().answer("/api/device/profile",
                          Answer::json(w.readyStatus(7, std::string("\"") + kSiteCIDR + "\"")));
  }

  std::string describe(const std::string& id) {
    auto st = world_->relay().stream(id);
    if (!st) return "no stream " + id;
    return "received '" + st->received + "' ready " + std::to_string(st->ready) + " ended " +
           std::to_string(st->connectorEnded) + " closes " + std::to_string(st->closes);
  }

  std::optional<World> world_;
};

// Waits for the launch line and returns the control API behind it.
std::optional<ControlAPI> launch(World& w) {
  static const std::regex form(R"(^http://127\.0\.0\.1:([0-9]{1,5})/#([0-9a-f]{64})\n$)");
  auto line = w.program().firstLine(15s);
  std::smatch m;
  if (!line || !std::regex_match(*line, m, form)) {
    ADD_FAILURE() << "no launch line; out: " << w.program().out() << " err: " << w.program().err();
    return std::nullopt;
  }
  return ControlAPI(w, static_cast<std::uint16_t>(std::stoi(m[1])), m[2]);
}

TEST_F(Road, PairsReportsApprovesAndCarriesTheSiteAndTheInstance) {
  World& w = *world_;
  RelayDouble& relay = w.relay();
  relay.serve("web", RelayDouble::OpenAnswer::ready, instance);
  w.start();
  auto api = launch(w);
  ASSERT_TRUE(api);

  // ---- Unpaired: the first cycle polls at once; only eth0 counts as a site network.
  ASSERT_TRUE(w.management().waitForRequests(1, 10s));
  json::object s = api->state();
  EXPECT_EQ(text(s, "state"), "unpaired");
  EXPECT_FALSE(active(s));
  EXPECT_FALSE(flag(s, "lan_approved"));
  EXPECT_EQ(json::serialize(s["networks"]),
            R"([{"interface":"eth0","cidr":"192.168.77.0/24","address":"192.168.77.2"}])");
  const std::string installation = w.installation();
  ASSERT_EQ(installation.size(), 32u);

  // ---- Pairing through the page's action.
  w.management().answer("/api/device/start",
                        Answer::json(R"({"state":"pending","code":")" + kCode + R"("})"));
  Reply connect = api->post("/api/connect", "{}");
  EXPECT_EQ(connect.status, 200) << connect.raw;
  EXPECT_EQ(connect.body, "{\"ok\":true}\n");
  EXPECT_NE(requestsFor(w.management(), "/api/device/start").find(R"("platform":"mac")"),
            std::string::npos);
  w.management().answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  s = api->state();
  EXPECT_EQ(text(s, "state"), "pending");
  EXPECT_EQ(text(s, "activation_url"),
            std::string("https://") + settings::kPortalHost + "/connect#code=" + kCode);

  // ---- Confirmed in the portal: a binding without a site network makes the program report
  // the one it detected, and wait.
  w.management().answer("/api/device/profile", Answer::json(w.readyStatus(1, "null")));
  ASSERT_TRUE(eventually([&] { return countFor(w.management(), "/api/device/network") > 0; },
                         kCycle + kSlack))
      << "no network report";
  const std::string report = requestsFor(w.management(), "/api/device/network");
  EXPECT_NE(report.find(R"("expected_version":1)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("lan_cidr":"192.168.77.0/24")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("connector_id":")" + installation + "\""), std::string::npos);
  EXPECT_TRUE(api->stateBecomes(
      [](const json::object& st) {
        return text(st, "state") == "ready" &&
               text(st, "message") == "Kundennetz wird automatisch verbunden …";
      },
      2s, &s))
      << json::serialize(s);
  EXPECT_EQ(relay.connections(), 0) << "no session before the network is approved";

  // ---- Approved: the next cycle approves eth0 and opens the pool session.
  w.management().answer("/api/device/profile",
                        Answer::json(w.readyStatus(2, std::string("\"") + kSiteCIDR + "\"")));
  ASSERT_TRUE(relay.waitFor([](const RelayDouble& r) { return !r.received("hello").empty(); },
                            kCycle + kSlack))
      << "no hello";
  const auto sessionStart = Clock::now();
  {
    auto hello = json::parse(relay.received("hello").front().text).as_object();
    EXPECT_EQ(text(hello, "pool_id"), "pool01");
    EXPECT_EQ(text(hello, "connector_id"), installation);
    EXPECT_EQ(text(hello, "instance_id"), std::string(32, 'a'));
    EXPECT_EQ(text(hello, "site_id"), std::string(32, 'b'));
    EXPECT_EQ(json::serialize(hello["config_version"]), "2");
    auto up = relay.upgrades().front();
    EXPECT_EQ(up.target, "/v1/connector");
    auto secret = json::parse(w.management().requests().front().body).as_object();
    EXPECT_EQ(up.headers["authorization"], "Bearer " + text(secret, "secret"));
  }
  ASSERT_TRUE(api->stateBecomes([](const json::object& st) { return active(st); }, 3s, &s))
      << json::serialize(s);
  EXPECT_TRUE(flag(s, "lan_approved"));
  EXPECT_EQ(text(s, "network"), std::string("eth0|") + kSiteCIDR);
  EXPECT_EQ(text(s, "message"), "");

  // ---- Relay-opened streams into the site network.
  tcpRoundTrip(502, "first session");
  {
    SCOPED_TRACE("UDP flow");
    Socket device = w.deviceSocket(SOCK_DGRAM, 5300);
    ASSERT_TRUE(device.valid());
    const std::string id = relay.openNetwork(kDeviceAddress, 5300, "udp");
    ASSERT_TRUE(relay.waitFor([&](const RelayDouble& rd) { return rd.stream(id)->ready; }, 5s));
    // Three records, one of them empty, in one write: three datagrams in order.
    relay.write(id, framed("meter?") + framed("") + framed("second"));
    std::string from;
    std::vector<std::string> datagrams;
    for (int i = 0; i < 3; ++i) {
      auto d = device.receiveFrom(from, 5s);
      if (!d) break;
      datagrams.push_back(*d);
    }
    EXPECT_EQ(datagrams, (std::vector<std::string>{"meter?", "", "second"}));
    EXPECT_EQ(from.substr(0, from.find(':')), kSiteAddress);
    const std::uint16_t back =
        static_cast<std::uint16_t>(std::stoi(from.substr(from.find(':') + 1)));
    ASSERT_TRUE(device.sendTo("230.1 V", kSiteAddress, back));
    ASSERT_TRUE(device.sendTo(std::string(300, 'x'), kSiteAddress, back));
    const std::string expected = framed("230.1 V") + framed(std::string(300, 'x'));
    EXPECT_TRUE(relay.waitFor(
        [&](const RelayDouble& rd) { return rd.stream(id)->received == expected; }, 5s))
        << describe(id);
    // The relay's end finishes the flow.
    relay.end(id);
    EXPECT_TRUE(relay.waitFor(
        [&](const RelayDouble& rd) {
          auto st = rd.stream(id);
          return st->connectorEnded || st->connectorClosed;
        },
        5s))
        << describe(id);
  }

  // ---- The instance page through the proxy, whose launch URL the state document publishes.
  static const std::regex proxyForm(R"(^http://127\.0\.0\.1:([0-9]{1,5})/#([0-9a-f]{64})$)");
  std::smatch m;
  const std::string openURL = text(api->state(), "open_url");
  ASSERT_TRUE(std::regex_match(openURL, m, proxyForm)) << openURL;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string token = m[2];
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string cookie;
  {
    SCOPED_TRACE("instance proxy");

    Reply page = w.http(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/_bootstrap.js"), std::string::npos) << page.body;

    Reply auth = w.http(port, "POST /_auth HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                  host + "\r\nAuthorization: Local " + token +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(auth.status, 204) << auth.raw;
    // Named after the token, but with a value of its own.
    const std::string setCookie = auth.header("set-cookie");
    static const std::regex cookieForm(R"(^(quorvia_ui_([0-9a-f]{12})=([0-9a-f]{64})); )");
    std::smatch c;
    ASSERT_TRUE(std::regex_search(setCookie, c, cookieForm)) << auth.raw;
    EXPECT_EQ(c[2], token.substr(0, 12));
    EXPECT_NE(c[3], token);
    cookie = c[1];

    Reply instancePage =
        w.http(port, "GET /Kelvara/web/?view=1 HTTP/1.1\r\nHost: " + host +
                         "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(instancePage.status, 200) << instancePage.raw;
    EXPECT_EQ(instancePage.body, "<h1>Kelvara instance</h1>");
    EXPECT_EQ(instancePage.header("set-cookie"), "") << "the instance set a cookie";
    const std::string forwarded = relay.stream(latestWebStream(relay))->received;
    EXPECT_EQ(forwarded.rfind("GET /Kelvara/web/?view=1 HTTP/1.1\r\n", 0), 0u) << forwarded;
    EXPECT_EQ(forwarded.find(cookie), std::string::npos) << "the proxy cookie reached the instance";
    EXPECT_EQ(forwarded.find(token), std::string::npos) << "the proxy token reached the instance";

    // A WebSocket through the same proxy: one stream carries both directions after the switch.
    Socket ws = w.loopback(port);
    ASSERT_TRUE(ws.valid());
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    ASSERT_TRUE(ws.sendAll("GET /Kelvara/web/ws HTTP/1.1\r\nHost: " + host +
                           "\r\nCookie: " + cookie + "\r\nOrigin: http://" + host +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                           key + "\r\n\r\n"));
    std::string in;
    auto afterHead = [](const std::string& bytes) {
      auto end = bytes.find("\r\n\r\n");
      return end == std::string::npos ? std::optional<std::string>()
                                      : wsPayload(bytes.substr(end + 4));
    };
    ASSERT_TRUE(ws.readUntil(
        in, [&](const std::string& bytes) { return afterHead(bytes).has_value(); }, 5s))
        << in;
    EXPECT_EQ(in.rfind("HTTP/1.1 101 ", 0), 0u) << in;
    EXPECT_NE(in.find(websocketAccept(key)), std::string::npos) << in;
    EXPECT_EQ(afterHead(in), "instance hello");

    const std::string wsID = latestWebStream(relay);
    ASSERT_TRUE(ws.sendAll(wsFrame("browser says hi", true)));
    EXPECT_TRUE(relay.waitFor(
        [&](const RelayDouble& rd) {
          const std::string got = rd.stream(wsID)->received;
          auto end = got.find("\r\n\r\n");
          return end != std::string::npos && wsPayload(got.substr(end + 4)) == "browser says hi";
        },
        5s))
        << describe(wsID);
    relay.write(wsID, wsFrame("second from instance", false));
    std::string more;
    EXPECT_TRUE(ws.readUntil(
        more, [](const std::string& bytes) { return wsPayload(bytes).has_value(); }, 5s));
    EXPECT_EQ(wsPayload(more), "second from instance");
  }

  // ---- Heartbeats every 5 s on the session.
  EXPECT_TRUE(relay.waitFor(
      [](const RelayDouble& rd) { return rd.heartbeats() >= 2; },
      kCycle + kSlack - std::chrono::duration_cast<milliseconds>(Clock::now() - sessionStart)))
      << relay.heartbeats() << " heartbeats";

  // ---- The relay cuts the connection: a new session at the latest one cycle later.
  {
    SCOPED_TRACE("session cut by the relay");
    const int before = relay.connections();
    const std::size_t closed = relay.closeCodes().size();
    relay.dropConnection();
    ASSERT_TRUE(
        relay.waitFor([&](const RelayDouble& rd) { return rd.closeCodes().size() > closed; }, 2s));
    ASSERT_TRUE(relay.waitFor(
        [&](const RelayDouble& rd) {
          return rd.connections() > before && rd.received("hello").size() >= 2;
        },
        kCycle + kSlack))
        << "no new session after the cut";
    EXPECT_TRUE(api->stateBecomes([](const json::object& st) { return active(st); }, 3s));
    tcpRoundTrip(503, "second session");
  }

  // ---- The site address goes away: the session ends within about a second and stays away.
  {
    SCOPED_TRACE("site address removed");
    const std::size_t ended = relay.closeCodes().size();
    const int sessions = relay.connections();
    ASSERT_TRUE(w.site().ip(std::string("addr del ") + kSiteAddress + "/24 dev eth0"));
    // The network watch looks every second; the polling cycle alone would take up to 5 s.
    EXPECT_TRUE(relay.waitFor([&](const RelayDouble& rd) { return rd.closeCodes().size() > ended; },
                              2500ms))
        << "the session outlived its network";
    EXPECT_TRUE(api->stateBecomes(
        [](const json::object& st) { return !active(st) && !flag(st, "lan_approved"); }, 2s, &s))
        << json::serialize(s);
    // A full cycle without the network starts nothing.
    const std::size_t polls = countFor(w.management(), "/api/device/profile");
    ASSERT_TRUE(eventually([&] { return countFor(w.management(), "/api/device/profile") > polls; },
                           kCycle + kSlack));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.connections(), sessions);
    s = api->state();
    EXPECT_EQ(json::serialize(s["networks"]), "[]");
    EXPECT_EQ(text(s, "message"),
              "Bitte einmal das Standortnetz auswählen; keine Geräte oder Ports einzeln freigeben");
    EXPECT_EQ(text(s, "open_url"), "");
    // The proxy stays, but without a session it has no way to the instance.
    Reply noTunnel = w.http(port, "GET /Kelvara/web/ HTTP/1.1\r\nHost: " + host +
                                      "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(noTunnel.status, 502) << noTunnel.raw;
    EXPECT_EQ(noTunnel.body, "Instanz-Tunnel nicht verbunden. Kein Fallback.\n");

    // Given back: the next cycle approves it again and a session comes back.
    ASSERT_TRUE(w.site().ip(std::string("addr add ") + kSiteAddress + "/24 dev eth0"));
    EXPECT_TRUE(relay.waitFor([&](const RelayDouble& rd) { return rd.connections() > sessions; },
                              kCycle + kSlack))
        << "no session after the address came back";
    EXPECT_TRUE(api->stateBecomes(
        [](const json::object& st) { return active(st) && flag(st, "lan_approved"); }, 3s, &s))
        << json::serialize(s);
  }

  auto end = w.stop(5s);
  ASSERT_TRUE(end) << "still running 5 s after SIGTERM";
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(end->err, "");
}

// Headless is the device service's mode, so both runs go as the service does: an unprivileged
// user without any capability (its bounding set empty) and with no_new_privs. Dialling the
// device from the site interface needs no capability (SO_BINDTODEVICE on a fresh socket).
TEST_F(Road, PairingLinkThenUnprivilegedHeadlessCarriesStreamsUntilTerminated) {
  World& w = *world_;
  w.runUnprivileged();
  ASSERT_EQ(w.problem(), "");
  w.management().answer("/api/device/start",
                        Answer::json(R"({"state":"pending","code":")" + kCode + R"("})"));
  // The one-shot pairing mode makes the identity and prints the activation link.
  testing::Outcome pair = w.runOnce({"-pair"}, 20s);
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_EQ(pair.out,
            std::string("https://") + settings::kPortalHost + "/connect#code=" + kCode + "\n");
  ASSERT_EQ(w.installation().size(), 32u);

  // Already confirmed and approved: the first cycle opens the session.
  w.management().answer("/api/device/profile",
                        Answer::json(w.readyStatus(7, std::string("\"") + kSiteCIDR + "\"")));
  w.start({"-headless"});
  ASSERT_TRUE(w.relay().waitFor(
      [](const RelayDouble& rd) { return !rd.received("heartbeat").empty(); }, 10s))
      << "no session; err: " << w.program().err();
  EXPECT_TRUE(w.program().alive());
  tcpRoundTrip(1502, "headless");
  // Nobody could learn a proxy token here, so nothing listens: neither a page nor the proxy.
  const TcpSockets sockets = tcpSockets(w.program().pid());
  EXPECT_EQ(sockets.listening, 0);
  EXPECT_GE(sockets.established, 1) << "the pool session's socket: the census must see it";

  auto end = w.stop(5s);
  ASSERT_TRUE(end) << "still running 5 s after SIGTERM";
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(end->out, "") << "headless mode prints nothing";
  EXPECT_EQ(end->err, "");
  EXPECT_TRUE(
      w.relay().waitFor([](const RelayDouble& rd) { return rd.closeCodes().size() == 1; }, 3s))
      << "the session outlived the program";
}

// A local program holds more silent connections to each loopback server than the process has
// descriptors. The servers keep to their limits, so the session, a new stream to the device
// and the page all carry on, and every descriptor comes back once the flood is over.
TEST_F(Road, AFloodOfSilentConnectionsLeavesTheSessionAndThePageAlone) {
  World& w = *world_;
  ASSERT_NO_FATAL_FAILURE(pairApproved());
  // The program raises its soft limit to the hard one at start.
  constexpr unsigned kDescriptors = 256;
  w.limitDescriptors(128, kDescriptors);
  w.start();
  auto api = launch(w);
  ASSERT_TRUE(api);
  json::object s;
  ASSERT_TRUE(api->stateBecomes(
      [](const json::object& st) { return active(st) && !text(st, "open_url").empty(); }, 10s, &s))
      << json::serialize(s) << " err: " << w.program().err();
  static const std::regex proxyForm(R"(^http://127\.0\.0\.1:([0-9]{1,5})/#[0-9a-f]{64}$)");
  std::smatch m;
  const std::string openURL = text(s, "open_url");
  ASSERT_TRUE(std::regex_match(openURL, m, proxyForm)) << openURL;
  const auto proxyPort = static_cast<std::uint16_t>(std::stoi(m[1]));

  const pid_t pid = w.program().pid();
  EXPECT_EQ(descriptorLimits(pid), "256 256");
  EXPECT_EQ(tcpSockets(pid).listening, 2) << "the page and the proxy";
  tcpRoundTrip(1800, "before the flood");
  const std::size_t level = openDescriptors(pid);
  const std::size_t closes = w.relay().closeCodes().size();

  raiseDescriptorLimit();  // this test process holds the flood
  std::vector<Socket> flood;
  for (std::uint16_t port : {api->port(), proxyPort}) {
    for (unsigned i = 0; i < kDescriptors + 44; ++i) {
      flood.push_back(w.loopback(port));
      ASSERT_TRUE(flood.back().valid()) << "connection " << i << " to port " << port;
    }
  }
  // Two turns of the network watch, which needs descriptors of its own to list interfaces.
  std::this_thread::sleep_for(2500ms);
  const std::size_t held = openDescriptors(pid);
  EXPECT_LE(held, level + 2 * kDescriptors / 8) << "more than the servers' limits";
  EXPECT_EQ(w.relay().closeCodes().size(), closes) << "the flood ended the session";
  EXPECT_TRUE(active(api->state())) << "the page during the flood";
  tcpRoundTrip(1801, "during the flood");

  flood.clear();
  EXPECT_TRUE(active(api->state())) << "the page after the flood";
  EXPECT_TRUE(eventually([&] { return openDescriptors(pid) <= level; }, 3s))
      << openDescriptors(pid) << " descriptors open, " << level << " before the flood";
  EXPECT_EQ(w.relay().closeCodes().size(), closes);

  auto end = w.stop(5s);
  ASSERT_TRUE(end) << "still running 5 s after SIGTERM";
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(end->err, "");
}

// SIGTERM while 32 streams carry data both ways, a management request hangs and a browser
// holds a keep-alive connection to the page: the program ends all of it and returns from its
// entry within the 3 s bound. Built with AddressSanitizer, its leak check at that exit would
// turn the status and standard error into failures if anything were left behind.
TEST_F(Road, TerminationMidTrafficEndsEverythingWithinTheBound) {
  World& w = *world_;
  ASSERT_NO_FATAL_FAILURE(pairApproved());
  w.start();
  auto api = launch(w);
  ASSERT_TRUE(api);
  ASSERT_TRUE(w.relay().waitFor(
      [](const RelayDouble& rd) { return !rd.received("heartbeat").empty(); }, 10s))
      << "no session; err: " << w.program().err();

  // 32 streams to the device, busy both ways: each device socket has sent without reading, and
  // the relay has queued far more than the device takes.
  Socket listener = w.deviceSocket(SOCK_STREAM, 1700);
  ASSERT_TRUE(listener.valid());
  std::vector<std::string> ids;
  std::vector<Socket> devices;
  const std::string up(16 * 1024, 'u');
  for (int i = 0; i < 32; ++i) {  // the program's stream limit
    ids.push_back(w.relay().openNetwork(kDeviceAddress, 1700, "tcp"));
    devices.push_back(listener.accept(5s));
    ASSERT_TRUE(devices.back().valid()) << "stream " << i;
    ASSERT_TRUE(devices.back().sendAll(up));
    w.relay().write(ids.back(), std::string(1 << 20, 'd'));
  }
  ASSERT_TRUE(w.relay().waitFor(
      [&](const RelayDouble& rd) {
        for (const auto& id : ids) {
          auto st = rd.stream(id);
          if (!st || !st->ready || st->received.size() < up.size()) return false;
        }
        return true;
      },
      10s))
      << "not every stream carried the device's bytes";

  // A browser's keep-alive connection to the page, idle after its first answer.
  Socket browser = w.loopback(api->port());
  ASSERT_TRUE(browser.sendAll("GET /api/state HTTP/1.1\r\nHost: " + api->host() +
                              "\r\nAuthorization: Local " + api->token() + "\r\n\r\n"));
  std::string page;
  ASSERT_TRUE(browser.readUntil(
      page, [](const std::string& s) { return s.find("\r\n\r\n{") != std::string::npos; }, 5s))
      << page;
  EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page;
  EXPECT_EQ(page.find("Connection: close"), std::string::npos) << page;

  // The next status poll hangs at the management server.
  const std::size_t polls = countFor(w.management(), "/api/device/profile");
  w.management().answer("/api/device/profile", Answer::hang());
  ASSERT_TRUE(eventually([&] { return countFor(w.management(), "/api/device/profile") > polls; },
                         kCycle + kSlack))
      << "no status request to hold";

  const auto t0 = Clock::now();
  auto end = w.stop(6s);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(end) << "still running 6 s after SIGTERM";
  EXPECT_LT(took, 3s) << "ended after " << std::chrono::duration_cast<milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(end->err, "");
  std::string rest;
  EXPECT_TRUE(browser.readToEnd(rest, 1s)) << "the browser's connection outlived the program";
  EXPECT_TRUE(
      w.relay().waitFor([](const RelayDouble& rd) { return rd.closeCodes().size() == 1; }, 3s))
      << "the session outlived the program";
}

}  // namespace
}  // namespace quorvia::e2e
