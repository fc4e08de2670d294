/*
 * Checks which attached networks are listed, which one is chosen by default, and when one is
 * approved for use. Each test builds interfaces in a site namespace, with the veth peers in a
 * device namespace, and runs Networks, DetectNetwork or ApproveLAN inside the site, because they
 * read the interfaces and routes of the namespace they run in. The choice goes in steps: an
 * explicit preference first, then a unique match with the profile's LAN, then the default route,
 * and otherwise an error asking for a choice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tavrel/ethernet.hpp"
#include "tavrel/lan.hpp"
#include "tests/lan/lan_helpers.hpp"

namespace quorvia::tavrel {
namespace {

using testsupport::Netns;

// Lets lists be compared where the order between interfaces does not matter. It works on a copy,
// so the caller can still examine the original order.
std::vector<Network> sorted(std::vector<Network> v) {
  std::sort(v.begin(), v.end(), [](const Network& a, const Network& b) {
    return std::tie(a.Interface, a.CIDR, a.Address) < std::tie(b.Interface, b.CIDR, b.Address);
  });
  return v;
}

// An empty optional gives a profile without a LAN. Site is filled so that the approval test can
// see the whole profile being carried along.
Profile withLAN(std::optional<std::string> lan) {
  Profile p;
  p.Site = "site-1";
  p.Policy.LAN = std::move(lan);
  return p;
}

// A site namespace whose interfaces are veth pairs into a device namespace.
class SiteNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVIA_REQUIRE_NETNS();
    site.emplace("site");
    device.emplace("dev");
    ASSERT_TRUE(site->ok() && device->ok());
  }

  // A site interface named `name`, up, with the given addresses.
  void iface(const std::string& name, std::initializer_list<const char*> addresses = {}) {
    // All peers share the device namespace, so the counter keeps their names distinct: p0, p1 and
    // so on.
    lantest::link(*site, name, *device, "p" + std::to_string(peers++));
    for (const char* a : addresses) site->ip(std::string("addr add ") + a + " dev " + name);
  }

  std::vector<Network> networks(const BridgeRule& isBridge = physicalLANBridge) const {
    return site->run([&] { return Networks(isBridge); });
  }

  // An empty lan means no profile at all, not a profile without a LAN. The preferred entry has the
  // form "interface|network", and an empty string means no preference.
  Result<Network> detect(std::optional<std::string> lan, const std::string& preferred) const {
    std::optional<Profile> profile;
    if (lan) profile = withLAN(lan);
    return site->run([&] { return DetectNetwork(profile, preferred); });
  }

  std::optional<Netns> site;
  std::optional<Netns> device;
  int peers = 0;
};

TEST_F(SiteNetworks, ListsPrivateIPv4NetworksOfUpLANInterfacesOnly) {
  iface("eth0", {"192.168.1.23/24", "10.1.2.3/16", "fd00::1/64"});
  iface("enp3s0", {"10.0.0.1/30"});
  // A /31 and a /32 are left out, which makes the /30 above the narrowest network listed here.
  iface("ens33", {"10.0.1.1/31", "10.0.2.1/32"});
  iface("eno1", {"100.64.0.1/10", "169.254.3.4/16", "8.8.8.8/24", "172.32.0.1/16", "192.169.0.1/16",
                 "11.0.0.1/8"});
  iface("eth1", {"192.168.5.5/24"});
  // The address stays on the interface, so only the down state can keep it off the list.
  site->ip("link set eth1 down");
  iface("wlan0", {"172.16.5.5/12"});
  iface("enx001122334455", {"192.168.7.9/23"});
  int n = 20;
  for (const char* name : {"veth3", "utun3", "awdl0", "en0v", "bridge0", "lo0"}) {
    iface(name, {("192.168." + std::to_string(n++) + ".1/24").c_str()});
  }
  site->ip("addr add 192.168.77.1/24 dev lo");

  auto got = networks();
  const std::vector<Network> want = {
      {"eth0", "10.1.0.0/16", "10.1.2.3"},
      {"eth0", "192.168.1.0/24", "192.168.1.23"},
      {"enp3s0", "10.0.0.0/30", "10.0.0.1"},
      {"enx001122334455", "192.168.6.0/23", "192.168.7.9"},
      {"wlan0", "172.16.0.0/12", "172.16.5.5"},
  };
  EXPECT_EQ(sorted(got), sorted(want));
  // Addresses of one interface keep the order in which the system reports them.
  auto first = std::find(got.begin(), got.end(), want[1]);
  auto second = std::find(got.begin(), got.end(), want[0]);
  EXPECT_LT(first, second);
}

TEST_F(SiteNetworks, NothingQualifyingGivesAnEmptyListAndNoChoice) {
  iface("veth0", {"192.168.1.23/24"});
  EXPECT_TRUE(networks().empty());
  auto r = detect(std::nullopt, "");
  EXPECT_EQ(r.err.message(), kChooseNetworkText);
}

// br0 has a qualifying member, br1 a member whose name does not qualify, and br2 none. The
// addresses sit on the bridges, so enp1s0 counts as a member without having an address and does
// not appear in the list itself.
TEST_F(SiteNetworks, BridgeCountsWhenAQualifyingInterfaceIsAMember) {
  site->ip("link add br0 type bridge");
  site->ip("link add br1 type bridge");
  site->ip("link add br2 type bridge");
  iface("enp1s0");
  iface("veth7");
  site->ip("link set enp1s0 master br0");
  site->ip("link set veth7 master br1");
  for (auto [br, addr] : {std::pair{"br0", "192.168.50.2/24"}, std::pair{"br1", "192.168.51.2/24"},
                          std::pair{"br2", "192.168.52.2/24"}}) {
    site->ip(std::string("addr add ") + addr + " dev " + br);
    site->ip(std::string("link set ") + br + " up");
  }
  EXPECT_EQ(networks(), (std::vector<Network>{{"br0", "192.168.50.0/24", "192.168.50.2"}}));

  site->run([] {
    // The rule answers for bridges only, so enp1s0 gives false although its name qualifies.
    // "../br0" must not be resolved to br0, and unknown or empty names give false instead of an
    // error.
    const std::pair<const char*, bool> cases[] = {
        {"br0", true},     {"br1", false},    {"br2", false}, {"enp1s0", false},
        {"nosuch", false}, {"../br0", false}, {"..", false},  {"", false},
    };
    for (auto [name, want] : cases) EXPECT_EQ(physicalLANBridge(name), want) << name;
  });
}

TEST_F(SiteNetworks, BridgeRuleIsReplaceable) {
  iface("veth5", {"192.168.60.2/24"});
  // veth5 is no bridge and is normally left out, so its appearance here comes from the supplied
  // rule alone.
  auto got = networks([](const std::string& name) { return name == "veth5"; });
  EXPECT_EQ(got, (std::vector<Network>{{"veth5", "192.168.60.0/24", "192.168.60.2"}}));
  EXPECT_TRUE(networks().empty());
}

TEST_F(SiteNetworks, DetectTakesThePreferredEntryOrFails) {
  iface("eth0", {"192.168.1.23/24"});
  const Network eth0{"eth0", "192.168.1.0/24", "192.168.1.23"};
  // The only network, the binding's network elsewhere: still this one.
  EXPECT_EQ(detect("10.9.0.0/16", "").value, eth0);
  EXPECT_EQ(detect("10.9.0.0/16", "eth0|192.168.1.0/24").value, eth0);
  // The entry must match exactly: another interface, another prefix length, an added space or a
  // missing interface part all fail. Although one network is available, a preference that no
  // longer fits is an error and not a reason to fall back.
  for (const char* gone :
       {"eth1|192.168.1.0/24", "eth0|192.168.1.0/16", "eth0 |192.168.1.0/24", "192.168.1.0/24"}) {
    auto r = detect(std::nullopt, gone);
    EXPECT_EQ(r.err.message(), kPreferredGoneText) << gone;
  }

  iface("eth1", {"10.5.0.2/24"});
  const Network eth1{"eth1", "10.5.0.0/24", "10.5.0.2"};
  site->ip("route replace default via 192.168.1.1 dev eth0");
  // The profile's LAN and the default route both point to eth0, yet the explicit preference wins.
  EXPECT_EQ(detect("192.168.1.0/24", "eth1|10.5.0.0/24").value, eth1);
}

TEST_F(SiteNetworks, DetectUsesTheBindingsNetworkThenTheDefaultRoute) {
  iface("eth0", {"192.168.1.23/24"});
  iface("eth1", {"10.5.0.2/24"});
  iface("veth9", {"192.168.9.2/24"});
  const Network eth0{"eth0", "192.168.1.0/24", "192.168.1.23"};
  const Network eth1{"eth1", "10.5.0.0/24", "10.5.0.2"};

  struct Case {
    const char* route;  // the default route, or nullptr for none
    std::optional<std::string> lan;
    std::optional<Network> want;
  };
  const Case cases[] = {
      // A unique match with the binding wins, even against the default route.
      {"via 192.168.1.1 dev eth0", "10.5.0.0/24", eth1},
      {nullptr, "192.168.1.0/24", eth0},
      // Otherwise the address towards the internet decides.
      {"via 192.168.1.1 dev eth0", std::nullopt, eth0},
      {"via 10.5.0.1 dev eth1", std::nullopt, eth1},
      {"via 10.5.0.1 dev eth1", "172.16.0.0/12", eth1},
      {"via 10.5.0.1 dev eth1", "192.168.1.5/24", eth1},
      // No route, or a route through an interface that does not qualify: no choice.
      {nullptr, std::nullopt, std::nullopt},
      {nullptr, "172.16.0.0/12", std::nullopt},
      {"via 192.168.9.1 dev veth9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route ? c.route : "no route") + ", lan " + c.lan.value_or("none"));
    if (c.route) {
      site->ip(std::string("route replace default ") + c.route);
    } else {
      site->ip("route flush exact 0.0.0.0/0");
    }
    auto r = detect(c.lan, "");
    if (c.want) {
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value, *c.want);
    } else {
      EXPECT_EQ(r.err.message(), kChooseNetworkText);
    }
  }
}

TEST_F(SiteNetworks, DetectAsksTheDefaultRouteWhenTheBindingsNetworkIsAttachedTwice) {
  iface("eth0", {"192.168.1.23/24"});
  iface("eth1", {"192.168.1.24/24"});
  const Network eth0{"eth0", "192.168.1.0/24", "192.168.1.23"};
  const Network eth1{"eth1", "192.168.1.0/24", "192.168.1.24"};
  // With two matches for the profile's LAN, the route decides. Pointing it at eth1 first and then
  // at eth0 shows that the result follows the route and not the listing order.
  site->ip("route replace default via 192.168.1.1 dev eth1");
  EXPECT_EQ(detect("192.168.1.0/24", "").value, eth1);
  site->ip("route replace default via 192.168.1.1 dev eth0");
  EXPECT_EQ(detect("192.168.1.0/24", "").value, eth0);
}

TEST_F(SiteNetworks, ApproveNeedsTheExactNetworkTextAttachedOnTheNamedInterface) {
  iface("eth0", {"192.168.1.23/24"});
  iface("eth1", {"10.5.0.2/24"});
  struct Case {
    const char* interfaceName;
    const char* cidr;
    std::optional<std::string> lan;
    bool approved;
  };
  const Case cases[] = {
      {"eth0", "192.168.1.0/24", "192.168.1.0/24", true},
      {"eth1", "10.5.0.0/24", "10.5.0.0/24", true},
      {"eth0", "192.168.1.0/24", "192.168.1.5/24", false},  // never normalised
      {"eth0", "192.168.1.5/24", "192.168.1.5/24", false},
      {"eth0", "192.168.1.0/24", "192.168.001.0/24", false},
      {"eth0", "192.168.1.0/24", "192.168.1.0/24 ", false},
      {"eth0", "192.168.1.0/24", std::nullopt, false},
      {"eth1", "192.168.1.0/24", "192.168.1.0/24", false},
      {"eth0", "10.5.0.0/24", "10.5.0.0/24", false},
      {"eth0", "192.168.1.0/23", "192.168.1.0/23", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interfaceName) + " " + c.cidr + " lan " + c.lan.value_or("none"));
    auto r = site->run([&] { return ApproveLAN(c.interfaceName, c.cidr, withLAN(c.lan)); });
    if (!c.approved) {
      EXPECT_EQ(r.err.message(), kLANMismatchText);
      EXPECT_EQ(r.value, nullptr);
      continue;
    }
    EXPECT_TRUE(r.ok()) << r.err.message();
    if (!r.value) continue;
    EXPECT_EQ(r.value->Network.Interface, c.interfaceName);
    EXPECT_EQ(r.value->Network.CIDR, c.cidr);
    EXPECT_EQ(r.value->Profile.Policy.LAN, c.lan);
    EXPECT_EQ(r.value->Profile.Site, "site-1");
  }
  // The caller supplies no address; the approval takes it from the interface.
  EXPECT_EQ(
      site->run([] { return ApproveLAN("eth0", "192.168.1.0/24", withLAN("192.168.1.0/24")); })
          .value->Network.Address,
      "192.168.1.23");
  // The address remains configured, so this refusal comes from the interface being down.
  site->ip("link set eth1 down");
  auto r = site->run([] { return ApproveLAN("eth1", "10.5.0.0/24", withLAN("10.5.0.0/24")); });
  EXPECT_EQ(r.err.message(), kLANMismatchText);
}

}  // namespace
}  // namespace quorvia::tavrel
