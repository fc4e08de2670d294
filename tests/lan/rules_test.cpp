/*
 * Checks the rules that decide which network ports count as site interfaces, how prefixes are
 * parsed, which addresses count as broadcast, and when dialling is refused. The name, prefix and
 * broadcast tests walk tables of rows and call plain functions, so they need no network. The dial
 * test runs a coroutine through lantest::runTask and watches a shared socket counter to prove that
 * a refusal comes before any socket exists.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "tavrel/ethernet.hpp"
#include "tavrel/lan.hpp"
#include "tavrel/lan_rules.hpp"
#include "tests/lan/lan_helpers.hpp"

namespace quorvia::tavrel {
namespace {

struct NameCase {
  const char* name;
  bool darwin;
  bool onLinux;
};

TEST(SiteInterfaceNames, EachPlatformAcceptsOnlyItsLANPortNames) {
  const NameCase cases[] = {
      {"en0", true, true},
      {"en12", true, true},
      {"en0v", false, false},
      {"en", false, false},
      {"lo0", false, false},
      {"lo", false, false},
      {"bridge0", false, false},
      {"utun3", false, false},
      {"awdl0", false, false},
      {"eth0", false, true},
      {"eth10", false, true},
      {"eth", false, false},
      {"eth0.5", false, false},
      {"enp3s0", false, true},
      {"eno1", false, true},
      {"ens33", false, true},
      {"enx001122334455", false, true},
      {"enP1p2s0", false, true},
      {"wlan0", false, true},
      {"wlp2s0", false, true},
      {"veth3", false, false},
      {"docker0", false, false},
      {"br0", false, false},
      {"tun0", false, false},
      {"xeth0", false, false},
      {"en0 ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The quotes in the failure text make the row with a trailing space and the empty row
    // recognisable.
    EXPECT_EQ(darwinSiteInterfaceName(c.name), c.darwin) << '"' << c.name << '"';
    EXPECT_EQ(linuxSiteInterfaceName(c.name), c.onLinux) << '"' << c.name << '"';
  }
}

TEST(SiteInterfaceBinding, DarwinUsesIpBoundIfWithTheInterfaceIndex) {
  SocketOption opt = darwinBoundInterfaceOption(7);
  EXPECT_EQ(opt.level, IPPROTO_IP);
  EXPECT_EQ(opt.name, 25);
  EXPECT_EQ(opt.value, 7);
}

TEST(EthernetService, InstallingIsRefusedOnThisPlatform) {
  EXPECT_EQ(InstallService().message(), "Der Corvel-/Dravo-Dienst ist nur für Linux vorgesehen");
}

TEST(Prefixes, ParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
    int bits;
  };
  const Case cases[] = {
      {"192.168.1.0/24", true, 24},
      {"10.0.0.0/30", true, 30},
      {"0.0.0.0/0", true, 0},
      {"10.0.0.1/32", true, 32},
      {"fe80::/64", true, 64},
      {"10.0.0.0/33", false, 0},
      {"10.0.0.0/024", false, 0},
      {"10.0.0.0/", false, 0},
      {"10.0.0.0", false, 0},
      {"10.0.0/8", false, 0},
      {"10.0.0.0/-1", false, 0},
      {"10.0.0.0/8x", false, 0},
      {"/8", false, 0},
      {"::/129", false, 0},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    // A row that parses against expectation has already failed above, and its 0 is only a filler,
    // so bits are compared for accepted rows alone.
    if (p && c.ok) {
      EXPECT_EQ(p->bits, c.bits) << c.text;
    }
  }
}

TEST(Broadcast, IsTheAllOnesHostOfThePrefixAndTrueForAnythingNotIPv4) {
  struct Case {
    const char* prefix;
    const char* address;
    bool broadcast;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.1.254", false},
      {"192.168.1.0/24", "192.168.1.0", false},
      {"10.0.0.0/30", "10.0.0.3", true},
      {"10.0.0.0/30", "10.0.0.2", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"192.168.1.77/24", "192.168.1.255", true},  // host bits of the prefix are cleared first
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.0/31", "10.0.0.1", true},
      {"192.168.1.0/24", "::ffff:192.168.1.1", true},
      {"fe80::/64", "192.168.1.1", true},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.prefix);
    // This has to stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(broadcast(*p, asio::ip::make_address(c.address)), c.broadcast)
        << c.prefix << " " << c.address;
  }
}

TEST(DialNetwork, WithoutApprovalFailsWithoutCreatingASocket) {
  lantest::runTask([](asio::io_context& io) -> asio::awaitable<void> {
    auto ctx = Context::background(io.get_executor());
    // The counter is shared by the whole process, so the test compares it with its value before
    // the call rather than with zero.
    int before = lantest::socketsCreated.load();
    auto r = co_await DialNetwork(nullptr, ctx, "192.168.1.1", 502, "tcp");
    EXPECT_EQ(r.err.message(), "Standortnetz wird noch verbunden");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(lantest::socketsCreated.load(), before);
  });
}

}  // namespace
}  // namespace quorvia::tavrel
