/*
 * Dials from a site network namespace into device namespaces joined to it by veth pairs, and
 * checks both the dial result and what the far side saw. A typical test wires the interfaces,
 * obtains an approval inside the site, then runs a coroutine there that starts listeners and
 * passes the approval to DialNetwork. Interfaces, addresses and routes belong to the namespace, so
 * a step that looks them up or dials has to run inside the site. The shared counter socketsCreated
 * tells a refusal made before any socket exists from a connection that merely failed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "internal/base/socket_conn.hpp"
#include "tavrel/datagrams.hpp"
#include "tavrel/lan.hpp"
#include "tests/lan/lan_helpers.hpp"

namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using lantest::bytes;
using lantest::octets;
using lantest::socketsCreated;
using testsupport::Netns;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr unsigned short kTcpPort = 7000;
constexpr unsigned short kUdpPort = 7001;

Profile withLAN(std::string lan) {
  Profile p;
  p.Policy.LAN = std::move(lan);
  return p;
}

// TCP and UDP servers on every address of a namespace, driven by the test's event loop.
struct Servers {
  // The sockets are opened in ns and stay bound to that namespace, although the event loop runs in
  // the site. That lets one coroutine dial from the site and observe the device. Build the servers
  // before sampling socketsCreated, so that their own sockets cannot disturb the count.
  Servers(asio::io_context& io, const Netns& ns) : tcpServer(io), udpServer(io) {
    tcpServer.assign(tcp::v4(), ns.socket(AF_INET, SOCK_STREAM));
    // Has to be set before bind. ChangedAttachmentRefusesEveryDialAtOnce listens on this port
    // several times in one namespace, and leftovers of earlier connections could otherwise block
    // the bind.
    tcpServer.set_option(asio::socket_base::reuse_address(true));
    tcpServer.bind(tcp::endpoint(tcp::v4(), kTcpPort));
    tcpServer.listen();
    // Makes accept return an error at once when nothing is queued. Without it, accepted() would
    // block the thread that also drives the event loop.
    tcpServer.non_blocking(true);
    udpServer.assign(udp::v4(), ns.socket(AF_INET, SOCK_DGRAM));
    udpServer.bind(udp::endpoint(udp::v4(), kUdpPort));
  }

  // The peer of a connection already waiting to be accepted, if any.
  std::optional<tcp::endpoint> accepted() {
    boost::system::error_code ec;
    // The kernel completes handshakes into the listen queue, so a dial can succeed before this
    // call. Each call takes one connection off the queue and closes it on return; a test that
    // needs the connection to stay open accepts on tcpServer itself.
    tcp::socket s = tcpServer.accept(ec);
    if (ec) return std::nullopt;
    return s.remote_endpoint();
  }

  // The sender of the next datagram within the time limit, if any.
  asio::awaitable<std::optional<udp::endpoint>> received(Clock::duration limit) {
    // The deadline cancels the pending receive through the bound token. as_tuple hands the error
    // back as a value instead of throwing, and any error, the timeout included, becomes an empty
    // result.
    auto ctx = Context::background(udpServer.get_executor()).withTimeout(limit);
    CancelOn cancel(ctx);
    std::array<char, 64> buf{};
    udp::endpoint from;
    auto [ec, n] = co_await udpServer.async_receive_from(
        asio::buffer(buf), from, cancel.bind(asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return std::nullopt;
    co_return from;
  }

  tcp::acceptor tcpServer;
  udp::socket udpServer;
};

// Drops the port, because the dialling side gets a changing one from the system, and turns an
// absent peer into a word that reads well in a failed comparison.
std::string text(const std::optional<tcp::endpoint>& ep) {
  return ep ? ep->address().to_string() : "none";
}
std::string text(const std::optional<udp::endpoint>& ep) {
  return ep ? ep->address().to_string() : "none";
}

class SiteDial : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the namespaces are created, which is why they are optionals filled here and not
    // plain members.
    QUORVIA_REQUIRE_NETNS();
    site.emplace("site");
    devA.emplace("devA");
    ASSERT_TRUE(site->ok() && devA->ok());
  }

  // eth0 .23 in the site, the device at `device` on the other end of the veth.
  void wire(const char* siteAddress = "192.168.1.23/24", const char* device = "192.168.1.1/24") {
    lantest::link(*site, "eth0", *devA, "dev0");
    site->ip(std::string("addr add ") + siteAddress + " dev eth0");
    devA->ip(std::string("addr add ") + device + " dev dev0");
  }

  // The same text serves as the requested network and as the profile's LAN, so the two match by
  // construction. A failure is recorded but does not stop the test, so callers assert that the
  // pointer is set before using it.
  ApprovalPtr approve(const std::string& iface, const std::string& cidr) const {
    auto r = site->run([&] { return ApproveLAN(iface, cidr, withLAN(cidr)); });
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }

  // Runs a coroutine on an event loop inside the site namespace.
  template <class Make>
  void inSite(Make&& make) const {
    // The loop runs on the calling thread while it is inside the site, so sockets opened by a dial
    // belong to the site. runTask's default limit of 20 s bounds the whole coroutine.
    site->run([&] { lantest::runTask(make); });
  }

  std::optional<Netns> site;
  std::optional<Netns> devA;
};

TEST_F(SiteDial, RefusedDestinationsFailWithoutCreatingASocket) {
  wire();
  auto approval = approve("eth0", "192.168.1.0/24");
  ASSERT_TRUE(approval);
  struct Case {
    const char* host;
    std::int64_t port;
    const char* protocol;
  };
  const Case cases[] = {
      {"192.168.1.0", kTcpPort, "tcp"},
      {"192.168.1.255", kTcpPort, "tcp"},
      {"192.168.1.255", kUdpPort, "udp"},
      {"192.168.2.1", kTcpPort, "tcp"},
      {"10.0.0.1", kTcpPort, "tcp"},
      {"8.8.8.8", kTcpPort, "tcp"},
      {"127.0.0.1", kTcpPort, "tcp"},
      {"0.0.0.0", kTcpPort, "tcp"},
      {"fe80::1", kTcpPort, "tcp"},
      {"::ffff:192.168.1.1", kTcpPort, "tcp"},
      {"::ffff:c0a8:101", kUdpPort, "udp"},
      {"2001:db8::1", kTcpPort, "tcp"},
      {"192.168.1.1", 0, "tcp"},
      {"192.168.1.1", 65536, "tcp"},
      {"192.168.1.1", -1, "udp"},
      {"192.168.1.1", 65536 + kTcpPort, "tcp"},
      {"192.168.1.1", kTcpPort, "TCP"},
      {"192.168.1.1", kUdpPort, "UDP"},
      {"192.168.1.1", kTcpPort, "tcp4"},
      {"192.168.1.1", kTcpPort, ""},
      {"192.168.1.1", kTcpPort, " tcp"},
      {"192.168.1.1", kTcpPort, "sctp"},
      {"192.168.1", kTcpPort, "tcp"},
      {"192.168.1.01", kTcpPort, "tcp"},
      {"", kTcpPort, "tcp"},
      {"192.168.1.1:7000", kTcpPort, "tcp"},
      {"localhost", kTcpPort, "tcp"},
  };
  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    Servers device(io, *devA);
    auto ctx = Context::background(io.get_executor());
    for (const auto& c : cases) {
      int before = socketsCreated.load();
      auto r = co_await DialNetwork(approval, ctx, c.host, c.port, c.protocol);
      EXPECT_EQ(r.err.message(), kDestinationRefusedText)
          << c.host << " " << c.port << " " << c.protocol;
      EXPECT_EQ(r.value, nullptr);
      EXPECT_EQ(socketsCreated.load(), before) << c.host << " " << c.port << " " << c.protocol;
    }
    // One look after the loop covers all rows, since a connection or datagram from any of them
    // would still be queued here.
    EXPECT_EQ(text(device.accepted()), "none");
    EXPECT_EQ(text(co_await device.received(100ms)), "none");
  });
}

TEST_F(SiteDial, HostsInsideTheNetworkAndTheOwnAddressAreReachedFromTheApprovedAddress) {
  wire();
  auto approval = approve("eth0", "192.168.1.0/24");
  ASSERT_TRUE(approval);
  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    Servers device(io, *devA);
    Servers self(io, *site);
    auto ctx = Context::background(io.get_executor());

    int before = socketsCreated.load();
    auto r = co_await DialNetwork(approval, ctx, "192.168.1.1", kTcpPort, "tcp");
    EXPECT_TRUE(r.ok()) << r.err.message();
    // A successful dial costs exactly one socket, which rules out a probe or a second attempt.
    EXPECT_EQ(socketsCreated.load(), before + 1);
    EXPECT_EQ(text(device.accepted()), "192.168.1.23");
    if (r.value) {
      // rfind with position 0 tests for a prefix; the local port after the colon is not
      // predictable.
      EXPECT_EQ(r.value->LocalAddr().text.rfind("192.168.1.23:", 0), 0u);
      EXPECT_EQ(r.value->RemoteAddr().text, "192.168.1.1:7000");
      EXPECT_NE(asHalfCloser(*r.value), nullptr);
    }

    r = co_await DialNetwork(approval, ctx, "192.168.1.1", kUdpPort, "udp");
    EXPECT_TRUE(r.ok()) << r.err.message();
    if (r.value) {
      EXPECT_EQ(r.value->RemoteAddr().network, "udp");
      // The wrapper takes over the connection, so r.value is not used again until the next dial
      // assigns r. The bytes 0, 4 precede four payload bytes. Opening a UDP socket sends nothing
      // by itself, so only the arriving datagram proves the path.
      auto framed = FrameDatagrams(std::move(r.value));
      auto w = co_await framed->Write(octets(0, 4, 'p', 'i', 'n', 'g'));
      EXPECT_TRUE(w.ok()) << w.err.message();
      EXPECT_EQ(text(co_await device.received(2s)), "192.168.1.23");
    }

    r = co_await DialNetwork(approval, ctx, "192.168.1.23", kTcpPort, "tcp");
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(text(self.accepted()), "192.168.1.23");

    // The system's error passes through unchanged.
    r = co_await DialNetwork(approval, ctx, "192.168.1.1", kTcpPort + 10, "tcp");
    // Port 7010 has no listener. The text differs from the refusal text, so callers can tell a
    // network failure from a forbidden destination.
    EXPECT_EQ(r.err.message(), "Connection refused");
  });
}

TEST_F(SiteDial, SlashThirtyAllowsOnlyItsTwoHosts) {
  wire("10.0.0.2/30", "10.0.0.1/30");
  auto approval = approve("eth0", "10.0.0.0/30");
  ASSERT_TRUE(approval);
  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    Servers device(io, *devA);
    Servers self(io, *site);
    auto ctx = Context::background(io.get_executor());
    for (const char* host : std::array{"10.0.0.1", "10.0.0.2"}) {
      auto r = co_await DialNetwork(approval, ctx, host, kTcpPort, "tcp");
      EXPECT_TRUE(r.ok()) << host << ": " << r.err.message();
    }
    for (const char* host : std::array{"10.0.0.0", "10.0.0.3", "10.0.0.4"}) {
      auto r = co_await DialNetwork(approval, ctx, host, kTcpPort, "tcp");
      EXPECT_EQ(r.err.message(), kDestinationRefusedText) << host;
    }
  });
}

TEST_F(SiteDial, ConnectionsLeaveThroughTheApprovedInterface) {
  // Two site interfaces on the same network, each wired to its own device at 192.168.1.50.
  // Routing alone would send everything through eth0.
  Netns devB("devB");
  lantest::link(*site, "eth0", *devA, "dev0");
  lantest::link(*site, "eth1", devB, "dev0");
  site->ip("addr add 192.168.1.23/24 dev eth0");
  site->ip("addr add 192.168.1.24/24 dev eth1");
  devA->ip("addr add 192.168.1.50/24 dev dev0");
  devB.ip("addr add 192.168.1.50/24 dev dev0");
  auto viaEth0 = approve("eth0", "192.168.1.0/24");
  auto viaEth1 = approve("eth1", "192.168.1.0/24");
  ASSERT_TRUE(viaEth0 && viaEth1);

  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    Servers a(io, *devA);
    Servers b(io, devB);
    auto ctx = Context::background(io.get_executor());
    struct Case {
      ApprovalPtr approval;
      Servers* reached;
      Servers* other;
      const char* source;
    };
    // The eth1 case is the telling one, because plain routing would deliver it to devA. Both
    // devices share one address, so the remote address proves nothing; which listener was reached
    // and from which source does.
    for (const Case& c :
         {Case{viaEth1, &b, &a, "192.168.1.24"}, Case{viaEth0, &a, &b, "192.168.1.23"}}) {
      SCOPED_TRACE(c.approval->Network.Interface);
      auto r = co_await DialNetwork(c.approval, ctx, "192.168.1.50", kTcpPort, "tcp");
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(text(c.reached->accepted()), c.source);
      EXPECT_EQ(text(c.other->accepted()), "none");

      r = co_await DialNetwork(c.approval, ctx, "192.168.1.50", kUdpPort, "udp");
      EXPECT_TRUE(r.ok()) << r.err.message();
      if (!r.value) continue;
      EXPECT_EQ(r.value->LocalAddr().text.rfind(std::string(c.source) + ":", 0), 0u);
      auto w = co_await r.value->Write(bytes("hello"));
      EXPECT_TRUE(w.ok()) << w.err.message();
      EXPECT_EQ(text(co_await c.reached->received(2s)), c.source);
      EXPECT_EQ(text(co_await c.other->received(100ms)), "none");
    }
  });
}

TEST_F(SiteDial, ChangedAttachmentRefusesEveryDialAtOnce) {
  wire();
  auto approval = approve("eth0", "192.168.1.0/24");
  ASSERT_TRUE(approval);
  // Uses the same approval each time but fresh servers and a fresh loop, so a differing outcome
  // comes from the interface changes between calls.
  auto dialAll = [&](bool allowed) {
    inSite([&](asio::io_context& io) -> asio::awaitable<void> {
      Servers device(io, *devA);
      auto ctx = Context::background(io.get_executor());
      for (const char* protocol : std::array{"tcp", "udp"}) {
        int before = socketsCreated.load();
        auto start = Clock::now();
        auto port = std::string(protocol) == "tcp" ? kTcpPort : kUdpPort;
        auto r = co_await DialNetwork(approval, ctx, "192.168.1.1", port, protocol);
        if (allowed) {
          EXPECT_TRUE(r.ok()) << protocol << ": " << r.err.message();
          continue;
        }
        EXPECT_EQ(r.err.message(), kDestinationRefusedText) << protocol;
        EXPECT_EQ(socketsCreated.load(), before);
        // Shows that a refusal does not wait for a connect attempt to time out.
        EXPECT_LT(Clock::now() - start, 1s);
      }
    });
  };
  dialAll(true);
  // The network stays attached, but the approved address .23 gives way to .99, and that alone must
  // refuse the dial.
  site->ip("addr del 192.168.1.23/24 dev eth0");
  site->ip("addr add 192.168.1.99/24 dev eth0");
  dialAll(false);
  // Restoring the address makes the old approval work again, so a refusal is not remembered.
  site->ip("addr flush dev eth0");
  site->ip("addr add 192.168.1.23/24 dev eth0");
  dialAll(true);
  site->ip("link set eth0 down");
  dialAll(false);
  site->ip("link set eth0 up");
  // Address and network are unchanged here; only the approved interface name is gone.
  site->ip("link set eth0 name eth5");
  dialAll(false);
}

TEST_F(SiteDial, ConnectEndsAtItsOwnLimitOrWithTheCallersContext) {
  wire();
  // The /32 is more specific than the connected /24 and wins, so the connect hangs instead of
  // being refused.
  devA->ip("route add blackhole 192.168.1.23/32");  // the device's answers get lost
  auto approval = approve("eth0", "192.168.1.0/24");
  ASSERT_TRUE(approval);
  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    Servers device(io, *devA);
    auto root = Context::background(io.get_executor());
    {
      auto start = Clock::now();
      // The dial's own limit reports a timeout, while the caller's deadline below reports the
      // context's message. The lower bounds leave 50 ms of timer slack, and the upper ones exclude
      // waiting for the system's far longer connect timeout.
      auto r = co_await DialNetwork(approval, root, "192.168.1.1", kTcpPort, "tcp",
                                    SiteTiming{.connect = 300ms});
      EXPECT_TRUE(r.err.timedOut()) << r.err.message();
      EXPECT_GE(Clock::now() - start, 250ms);
      EXPECT_LT(Clock::now() - start, 2500ms);
    }
    {
      auto start = Clock::now();
      auto r =
          co_await DialNetwork(approval, root.withTimeout(200ms), "192.168.1.1", kTcpPort, "tcp");
      EXPECT_EQ(r.err.message(), kContextDeadline);
      EXPECT_GE(Clock::now() - start, 150ms);
      EXPECT_LT(Clock::now() - start, 2500ms);
    }
  });
}

TEST_F(SiteDial, AConnectionToAVanishedDeviceFailsByKeepalive) {
  wire();
  auto approval = approve("eth0", "192.168.1.0/24");
  ASSERT_TRUE(approval);
  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    Servers device(io, *devA);
    auto ctx = Context::background(io.get_executor());
    auto r = co_await DialNetwork(approval, ctx, "192.168.1.1", kTcpPort, "tcp",
                                  SiteTiming{.keepAliveIdle = 1s, .keepAliveInterval = 1s});
    EXPECT_TRUE(r.ok()) << r.err.message();
    if (!r.ok()) co_return;
    boost::system::error_code ec;
    // Accepted directly, because accepted() would close the connection and the read below would
    // then see an orderly end.
    tcp::socket peer = device.tcpServer.accept(ec);  // kept open: the device never closes
    EXPECT_FALSE(ec) << ec.message();
    // The device goes without a word: its address is gone, its frames still arrive and are
    // dropped, so no reset ever comes back. Only keepalive can notice.
    devA->ip("addr flush dev dev0");
    auto start = Clock::now();
    std::array<std::byte, 16> buf{};
    auto read = co_await r.value->Read(buf);
    EXPECT_FALSE(read.ok()) << "the read ended without an error";
    EXPECT_FALSE(read.err.eof()) << "an orderly end, not a vanished device";
    // One second idle plus at least one unanswered one-second probe gives the 2 s floor. The 15 s
    // ceiling stays below runTask's 20 s limit, so a late failure shows up here first.
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_LT(Clock::now() - start, 15s);
  });
}

TEST_F(SiteDial, MissingInterfaceIsTheSystemsError) {
  wire();
  inSite([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ctx = Context::background(io.get_executor());
    // Built by hand and given to dialLAN directly, since DialNetwork refuses an approval whose
    // interface is gone before the system can report anything.
    const Network gone{"eth7", "192.168.1.0/24", "192.168.1.23"};
    auto r = co_await dialLAN(ctx, gone, "192.168.1.1:7000", "tcp4");
    EXPECT_EQ(r.err.message(), "No such device");
  });
}

}  // namespace
}  // namespace quorvia::tavrel
