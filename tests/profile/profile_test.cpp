/*
 * Checks the rules a pool binding must meet and the JSON form in which it travels. The rule tests
 * start from a valid profile, apply one change and compare the resulting message, which shows both
 * that a rule exists and which rule comes first. Time is passed in as a fixed second, apart from
 * one test of the wall clock. The record tests decode and encode texts and compare bytes, since
 * stable encoding is what makes bindings comparable. Decoding checks types and validation checks
 * content, so the two are tested apart.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "quorvia/build_settings.hpp"
#include "tavrel/manager_profile.hpp"
#include "tests/support/identity.hpp"

using namespace quorvia;
using namespace quorvia::tavrel;

namespace {

// The messages are compared word for word and are the sole sign of which rule refused a profile,
// so a case can tell two rules apart only where their texts differ.
constexpr const char* kBadBinding = "Ungültige oder abgelaufene Poolbindung";
constexpr const char* kBadPolicy = "Ungültige Standortpolicy";
constexpr const char* kBadLANIdentity = "Ungültige Standort-LAN-Identität";
constexpr const char* kBadEthernetNet = "Ungültiges Ethernet-Standortnetz";
constexpr const char* kBadTarget = "Ungültige Zielfreigabe";
constexpr const char* kBadPort = "Ungültiger Zielport";
constexpr const char* kBadService = "Ungültige Dienstfreigabe";

// The clock for the rule tests, given to validateAt, so results do not depend on the day they run.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string& kConnector = quorvia::testing::kTestIdentity.Installation;
const std::string kInstance = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
const std::string kSite = "ccccccccccccccccdddddddddddddddd";

// The endpoint is built from the build settings, so the tests follow whatever host is configured.
// The port belongs to the pool: 9441 here, 9442 for the second.
std::string pool01() {
  return std::string("https://") + settings::kPool01Host + ":9441";
}
std::string pool02() {
  return std::string("https://") + settings::kPool02Host + ":9442";
}

// A target that passes as it is, with a single port. The true beside the ports marks the list as
// present, which differs from an empty list and from an absent one. Targets made with the defaults
// share alias and address and differ just by ID.
Target target(std::string id, std::string alias = "10.201.0.1",
              std::string address = "192.168.1.50", std::vector<std::int64_t> ports = {502}) {
  return Target{std::move(id), std::move(alias), std::move(address), {std::move(ports), true}};
}

// The baseline: it meets every rule and expires 60 seconds after kNow. It must stay valid, or the
// cases built on it would fail for a reason other than their own change.
Profile validProfile() {
  Profile p;
  p.Pool = "pool01";
  p.Endpoint = pool01();
  p.Instance = kInstance;
  p.Site = kSite;
  p.Connector = kConnector;
  p.Version = 1;
  p.ValidUntil = static_cast<double>(kNow + 60);
  p.Policy.LAN = "192.168.1.0/24";
  p.Policy.Targets = {{target("meter-1")}, true};
  p.Policy.Services = {{"web", "mqtt"}, true};
  return p;
}

// The Ethernet variant of the baseline. Its MAC is derived from the same instance and site as the
// profile has, because validation compares the two; its targets are absent, since an Ethernet
// policy may not have any.
Profile ethernetProfile() {
  Profile p = validProfile();
  p.Policy.LAN = "192.168.10.0/24";
  p.Policy.Targets = {};
  p.Policy.Ethernet = EthernetPolicy{SiteMAC(kInstance, kSite)};
  return p;
}

// Validates for the connector the baseline names and returns the message, which is empty for a
// valid profile.
std::string validateText(const Profile& p, std::int64_t now = kNow) {
  return p.validateAt(kConnector, now).message();
}

// ---- Validate ----

struct RuleCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::function<void(Profile&)> change;
  std::string want;  // empty: valid
};

std::vector<RuleCase> ruleCases() {
  auto targets = [](Profile& p, std::vector<Target> ts) {
    p.Policy.Targets = {std::move(ts), true};
  };
  auto services = [](Profile& p, std::vector<std::string> ss) {
    p.Policy.Services = {std::move(ss), true};
  };
  // Cases with two faults fix the order of the checks: the binding fields and expiry first, then
  // the sizes of the lists, then the targets, and the service names last. Reordering the checks
  // changes the message for such profiles even though they are refused either way.
  return {
      {"Valid", [](Profile&) {}, ""},
      {"Pool02WithItsEndpoint", [](Profile& p) { p.Pool = "pool02", p.Endpoint = pool02(); }, ""},
      {"ThirdPool", [](Profile& p) { p.Pool = "pool03"; }, kBadBinding},
      {"UpperCasePool", [](Profile& p) { p.Pool = "POOL01"; }, kBadBinding},
      {"Pool01WithPool02Endpoint", [](Profile& p) { p.Endpoint = pool02(); }, kBadBinding},
      {"EndpointTrailingSlash", [](Profile& p) { p.Endpoint += "/"; }, kBadBinding},
      {"EndpointWithPath", [](Profile& p) { p.Endpoint += "/v1/connector"; }, kBadBinding},
      {"EndpointPlainHTTP", [](Profile& p) { p.Endpoint.replace(0, 5, "http"); }, kBadBinding},
      {"InstanceUpperCase", [](Profile& p) { p.Instance[3] = 'A'; }, kBadBinding},
      {"Instance31", [](Profile& p) { p.Instance.pop_back(); }, kBadBinding},
      {"SiteNotHex", [](Profile& p) { p.Site[0] = 'x'; }, kBadBinding},
      {"OtherConnector", [](Profile& p) { p.Connector[31] = '0'; }, kBadBinding},
      {"ConnectorUpperCase", [](Profile& p) { p.Connector = "0123456789ABCDEF0123456789ABCDEF"; },
       kBadBinding},
      {"Version0", [](Profile& p) { p.Version = 0; }, kBadBinding},
      {"VersionNegative", [](Profile& p) { p.Version = -5; }, kBadBinding},
      {"ExpiredBeforeOtherFaults",
       [](Profile& p) {
         // An expiry equal to the current second is already too late. The unknown service would
         // give a different message, so the result shows that expiry is judged first.
         p.ValidUntil = static_cast<double>(kNow);
         p.Policy.Services = {{"ftp"}, true};
       },
       kBadBinding},
      {"Targets64",
       [&](Profile& p) {
         std::vector<Target> ts;
         // Makes t0 to t63 with the same alias and address: 64 targets are allowed, and just the
         // IDs have to differ.
         for (int i = 0; i < 64; ++i) ts.push_back(target("t" + std::to_string(i)));
         targets(p, ts);
       },
       ""},
      {"Targets65AllValid",
       [&](Profile& p) {
         std::vector<Target> ts;
         // One target more than the limit, each of them valid, so the count alone is at fault.
         for (int i = 0; i < 65; ++i) ts.push_back(target("t" + std::to_string(i)));
         targets(p, ts);
       },
       kBadPolicy},
      {"ThreeServicesBeforeTargetFault",
       [&](Profile& p) {
         // Three services are over the limit of two, and that is found before the bad target ID
         // and before the repeated name.
         services(p, {"web", "mqtt", "web"});
         targets(p, {target("BAD")});
       },
       kBadPolicy},
      {"ServicesTwice",
       [&](Profile& p) {
         // Two entries pass the size check, so the repetition is reported as a service fault
         // rather than a policy fault.
         services(p, {"web", "web"});
       },
       kBadService},
      {"ServicesReversed",
       [&](Profile& p) {
         // The order of the services does not matter.
         services(p, {"mqtt", "web"});
       },
       ""},
      {"ServiceUnknown", [&](Profile& p) { services(p, {"ssh"}); }, kBadService},
      {"ServiceUpperCase", [&](Profile& p) { services(p, {"Web"}); }, kBadService},
      {"ServicesEmpty", [&](Profile& p) { services(p, {}); }, ""},
      {"ServicesAbsent", [](Profile& p) { p.Policy.Services = {}; }, ""},
      {"AliasTopOfRange", [&](Profile& p) { targets(p, {target("a", "10.201.255.255")}); }, ""},
      {"AliasOutsideRange", [&](Profile& p) { targets(p, {target("a", "10.202.0.1")}); },
       kBadTarget},
      {"AliasMappedIPv6", [&](Profile& p) { targets(p, {target("a", "::ffff:10.201.0.1")}); },
       kBadTarget},
      {"AliasNotAnAddress", [&](Profile& p) { targets(p, {target("a", "instance")}); }, kBadTarget},
      {"AddressPublic", [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "8.8.8.8")}); },
       kBadTarget},
      {"AddressIPv6", [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "fd00::1")}); },
       kBadTarget},
      {"AddressMappedIPv6",
       [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "::ffff:192.168.1.5")}); },
       kBadTarget},
      {"AddressLeadingZero",
       [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "192.168.001.5")}); }, kBadTarget},
      {"AddressEdgesOf172",
       [&](Profile& p) {
         targets(p, {target("a", "10.201.0.1", "172.16.0.0"),
                     target("b", "10.201.0.2", "172.31.255.255")});
       },
       ""},
      {"Address172_32", [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "172.32.0.1")}); },
       kBadTarget},
      {"PortZero", [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "10.0.0.1", {0})}); },
       kBadPort},
      {"Port65536",
       [&](Profile& p) {
         // The first port is fine and the second is one past 65535, so the check has to go through
         // the whole list.
         targets(p, {target("a", "10.201.0.1", "10.0.0.1", {80, 65536})});
       },
       kBadPort},
      {"PortsEdges",
       [&](Profile& p) {
         targets(p, {target("a", "10.201.0.1", "10.0.0.1", {1, 65535})});
       },
       ""},
      {"PortsEmpty", [&](Profile& p) { targets(p, {target("a", "10.201.0.1", "10.0.0.1", {})}); },
       kBadTarget},
      {"PortsAbsent",
       [&](Profile& p) {
         // Absent ports are refused with the same message as an empty list.
         Target t = target("a");
         t.Ports = {};
         targets(p, {t});
       },
       kBadTarget},
      {"Ports16",
       [&](Profile& p) {
         // Sixteen ports is the limit, and the same port may be repeated.
         targets(p, {target("a", "10.201.0.1", "10.0.0.1", std::vector<std::int64_t>(16, 80))});
       },
       ""},
      {"Ports17",
       [&](Profile& p) {
         targets(p, {target("a", "10.201.0.1", "10.0.0.1", std::vector<std::int64_t>(17, 80))});
       },
       kBadTarget},
      {"Ports17WithZeroIsAListFault",
       [&](Profile& p) {
         // Both the length and every value are wrong. The target message instead of the port
         // message shows that the length is checked first.
         targets(p, {target("a", "10.201.0.1", "10.0.0.1", std::vector<std::int64_t>(17, 0))});
       },
       kBadTarget},
      {"DuplicateTargetID",
       [&](Profile& p) {
         // The repeated IDs are not neighbours, so comparing each target with the previous one
         // would miss them.
         targets(p, {target("m"), target("n"), target("m")});
       },
       kBadTarget},
      {"TargetID64", [&](Profile& p) { targets(p, {target("a" + std::string(63, '-'))}); }, ""},
      {"TargetID65", [&](Profile& p) { targets(p, {target(std::string(65, 'a'))}); }, kBadTarget},
      {"TargetIDUpperCase", [&](Profile& p) { targets(p, {target("Meter")}); }, kBadTarget},
      {"TargetIDLeadingDash", [&](Profile& p) { targets(p, {target("-meter")}); }, kBadTarget},
      {"TargetFaultBeforeServiceFault",
       [&](Profile& p) {
         // The port fault of the target wins over the unknown service.
         targets(p, {target("a", "10.201.0.1", "10.0.0.1", {0})});
         services(p, {"ssh"});
       },
       kBadPort},
      {"LANAnyTextWithoutEthernet", [](Profile& p) { p.Policy.LAN = "not a network"; }, ""},
      {"LANAbsentWithoutEthernet", [](Profile& p) { p.Policy.LAN.reset(); }, ""},
  };
}

class ValidateRules : public ::testing::TestWithParam<RuleCase> {};

// Each case gets a fresh baseline, so changes do not add up from one case to the next.
TEST_P(ValidateRules, FirstFailingRuleDecides) {
  Profile p = validProfile();
  GetParam().change(p);
  EXPECT_EQ(validateText(p), GetParam().want);
}

// The generator puts the case's own name into the test name in place of an index, so a failure can
// be found and run alone.
INSTANTIATE_TEST_SUITE_P(Bindings, ValidateRules, ::testing::ValuesIn(ruleCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Has the fields of RuleCase but its own type, as these cases start from the Ethernet profile.
struct EthernetCase {
  const char* name;
  std::function<void(Profile&)> change;
  std::string want;
};

class EthernetRules : public ::testing::TestWithParam<EthernetCase> {};

// With an Ethernet policy the LAN text, ignored by the other suite, becomes binding: it must be a
// canonical private network.
TEST_P(EthernetRules, SiteNetworkAndMACAreChecked) {
  Profile p = ethernetProfile();
  GetParam().change(p);
  EXPECT_EQ(validateText(p), GetParam().want);
}

// Assigning also fills the optional again if it was empty.
void lan(Profile& p, const char* cidr) {
  p.Policy.LAN = cidr;
}

INSTANTIATE_TEST_SUITE_P(
    Ethernet, EthernetRules,
    ::testing::Values(
        EthernetCase{"Valid", [](Profile&) {}, ""},
        EthernetCase{"Prefix30", [](Profile& p) { lan(p, "10.1.2.4/30"); }, ""},
        EthernetCase{"Whole172Range", [](Profile& p) { lan(p, "172.16.0.0/12"); }, ""},
        EthernetCase{"NotCanonical", [](Profile& p) { lan(p, "192.168.10.1/24"); },
                     kBadEthernetNet},
        EthernetCase{"Prefix31", [](Profile& p) { lan(p, "192.168.10.0/31"); }, kBadEthernetNet},
        EthernetCase{"Prefix32", [](Profile& p) { lan(p, "192.168.10.1/32"); }, kBadEthernetNet},
        EthernetCase{"Public", [](Profile& p) { lan(p, "8.8.8.0/24"); }, kBadEthernetNet},
        EthernetCase{"ReachesPast10", [](Profile& p) { lan(p, "10.0.0.0/7"); }, kBadEthernetNet},
        EthernetCase{"ReachesPast192_168", [](Profile& p) { lan(p, "192.168.0.0/15"); },
                     kBadEthernetNet},
        EthernetCase{"MappedIPv6", [](Profile& p) { lan(p, "::ffff:192.168.10.0/120"); },
                     kBadEthernetNet},
        EthernetCase{"NoPrefix", [](Profile& p) { lan(p, "192.168.10.0"); }, kBadEthernetNet},
        EthernetCase{"PrefixLeadingZero", [](Profile& p) { lan(p, "192.168.10.0/024"); },
                     kBadEthernetNet},
        EthernetCase{"PrefixSigned", [](Profile& p) { lan(p, "192.168.10.0/+24"); },
                     kBadEthernetNet},
        EthernetCase{"Garbage", [](Profile& p) { lan(p, ""); }, kBadEthernetNet},
        EthernetCase{"LANAbsent", [](Profile& p) { p.Policy.LAN.reset(); }, kBadLANIdentity},
        EthernetCase{"WithTarget",
                     [](Profile& p) {
                       // This target would be valid without the Ethernet policy; the combination
                       // is what is refused.
                       p.Policy.Targets = {{target("meter")}, true};
                     },
                     kBadLANIdentity},
        EthernetCase{"WithEmptyTargetList",
                     [](Profile& p) {
                       // A list that is present but empty is accepted, so the rule looks at the
                       // content and not at the presence.
                       p.Policy.Targets = {{}, true};
                     },
                     ""},
        EthernetCase{"UpperCaseMAC",
                     [](Profile& p) {
                       // The comparison is by exact case. Digits and colons are left alone by
                       // toupper, so the case needs a derived MAC with at least one letter; keep
                       // that in mind when changing the IDs.
                       for (auto& c : p.Policy.Ethernet->MAC) c = static_cast<char>(toupper(c));
                     },
                     kBadLANIdentity},
        EthernetCase{"MACOfSwappedIDs",
                     [](Profile& p) { p.Policy.Ethernet->MAC = SiteMAC(kSite, kInstance); },
                     kBadLANIdentity},
        EthernetCase{"MACFaultBeforeNetworkFault",
                     [](Profile& p) {
                       // Well formed but not the derived address, and the network is public too.
                       // The identity message shows that the MAC is checked before the network.
                       p.Policy.Ethernet->MAC = "02:00:00:00:00:00";
                       lan(p, "8.8.8.0/24");
                     },
                     kBadLANIdentity}),
    [](const auto& p) { return std::string(p.param.name); });

// A profile is valid while its expiry is greater than the current whole second. Expiry at kNow
// fails at kNow and passes one second earlier.
TEST(ValidUntil, CountsWholeSecondsOfTheClock) {
  Profile p = validProfile();
  p.ValidUntil = static_cast<double>(kNow);
  EXPECT_EQ(validateText(p, kNow), kBadBinding);
  EXPECT_EQ(validateText(p, kNow - 1), "");

  // The fraction is kept and not cut off: kNow + 0.5 is still greater than kNow, so the profile
  // holds for that second and fails at kNow + 1.
  p.ValidUntil = static_cast<double>(kNow) + 0.5;
  EXPECT_EQ(validateText(p, kNow), "");
  EXPECT_EQ(validateText(p, kNow + 1), kBadBinding);
}

// The one place that uses the real clock, with a date far ahead and one long past, so the result
// does not hang on when the test runs.
TEST(ValidUntil, ValidateReadsTheWallClock) {
  Profile p = validProfile();
  p.ValidUntil = 4'000'000'000.0;  // 2096
  EXPECT_TRUE(p.Validate(kConnector).ok());
  // The time is still good here; it is the other connector that gets it refused.
  EXPECT_EQ(p.Validate(kInstance).message(), kBadBinding);
  p.ValidUntil = static_cast<double>(kNow);  // 2023
  EXPECT_EQ(p.Validate(kConnector).message(), kBadBinding);
}

// ---- Helpers ----

TEST(Helpers, HexID) {
  // A length of 0 switches the check from hex digits to the two known pool names, matched exactly.
  EXPECT_TRUE(hexID("pool01", 0));
  EXPECT_TRUE(hexID("pool02", 0));
  for (const char* bad : {"POOL01", "pool1", "pool03", "", "pool01 "})
    EXPECT_FALSE(hexID(bad, 0)) << bad;

  EXPECT_TRUE(hexID(kConnector, 32));
  // The near misses of a valid ID: upper case, one character short, one too many, and a g among
  // the hex digits.
  EXPECT_FALSE(hexID("0123456789ABCDEF0123456789abcdef", 32));
  EXPECT_FALSE(hexID(kConnector.substr(1), 32));
  EXPECT_FALSE(hexID(kConnector + "0", 32));
  EXPECT_FALSE(hexID("0123456789abcdeg0123456789abcdef", 32));
  EXPECT_FALSE(hexID("abc", 3));  // odd count does not decode
  EXPECT_TRUE(hexID(std::string(64, 'f'), 64));
}

// An identifier starts with a lower-case letter or a digit, may go on with dashes and underscores,
// and has at most 64 characters: "a" plus 63 underscores just fits.
TEST(Helpers, ValidIdentifier) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "0", "meter-1", "plc_2", "9x", "a" + std::string(63, '_')})
    EXPECT_TRUE(validIdentifier(ok)) << ok;
  // The text with a zero byte is built with its length, since otherwise it would end after "a" and
  // be valid. The trailing newline catches a pattern match that tolerates one at the end.
  for (const std::string& bad :
       std::vector<std::string>{"", "-a", "_a", "Meter", "a.b", "a b", "ä", std::string(65, 'a'),
                                std::string("a\0b", 3), "a\n"})
    EXPECT_FALSE(validIdentifier(bad)) << bad;
}

TEST(Helpers, SiteMAC) {
  // SHA-256 of "quorvia-lan-v1:" + instance + ":" + site, first five bytes.
  EXPECT_EQ(SiteMAC("0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"),
            "02:45:a6:a8:6c:c6");
  // The first byte is fixed at 02, which marks a locally administered unicast address; the other
  // five come from the hash.
  const std::regex form("02(:[0-9a-f]{2}){5}");
  const std::string mac = SiteMAC(kInstance, kSite);
  EXPECT_TRUE(std::regex_match(mac, form)) << mac;
  EXPECT_EQ(mac, SiteMAC(kInstance, kSite));
  EXPECT_NE(mac, SiteMAC(kSite, kInstance));
  // The IDs are hashed as text, so the same ID in upper case gives another MAC.
  std::string upper = kInstance;
  upper[0] = 'A';
  EXPECT_NE(mac, SiteMAC(upper, kSite));
  // The separator takes part: moving a character across it changes the MAC.
  EXPECT_NE(SiteMAC("ab", "c"), SiteMAC("a", "bc"));
  // The function does not judge its input: even empty IDs give a well-formed address.
  EXPECT_TRUE(std::regex_match(SiteMAC("", ""), form));
}

// An unknown name yields no endpoint rather than a default, and the names are matched by exact
// case.
TEST(Helpers, PoolTableFollowsBuildSettings) {
  EXPECT_EQ(poolEndpoint("pool01"), pool01());
  EXPECT_EQ(poolEndpoint("pool02"), pool02());
  EXPECT_EQ(poolEndpoint("pool03"), std::nullopt);
  EXPECT_EQ(poolEndpoint("POOL01"), std::nullopt);
}

// The accepted addresses are at or near the edges of the three private ranges.
TEST(Helpers, PrivateIPv4) {
  for (const char* ok : {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255",
                         "192.168.0.0", "192.168.255.255"})
    EXPECT_TRUE(isPrivateIPv4(ok)) << ok;
  for (const char* bad :
       {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255",
        "192.169.0.0", "8.8.8.8", "::ffff:10.0.0.1", "fd00::1", "010.0.0.1", "10.0.0", "10.0.0.1.2",
        "10.0.0.256", "10.0.0.1 ", "", "10..0.1", "1e1.0.0.1"})
    EXPECT_FALSE(isPrivateIPv4(bad)) << bad;
}

// ---- JSON records ----

const std::string kProfileJSON =
    R"({"pool_id":"pool01","endpoint":")" + pool01() + R"(","instance_id":")" + kInstance +
    R"(","site_id":")" + kSite + R"(","connector_id":")" + kConnector +
    R"(","config_version":7,"policy":{"lan_cidr":"192.168.1.0/24","targets":[{"id":"meter-1","alias":"10.201.0.1","address":"192.168.1.50","ports":[502,1502]}],"services":["web"],"ethernet":{"mac":"02:00:00:00:00:01"}},"valid_until":1700000060.25})";

// Joins parsing and decoding, so an error can stem from either step.
Result<Status> decodeText(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.err;
  return decodeStatus(v.value);
}

// The text has its keys in the order the encoder writes them, which is why the bytes can be
// compared. The fields are checked as well, since a loss on both ways could otherwise go unseen.
TEST(Records, ProfileRoundTripsByteForByte) {
  auto v = json::parse(kProfileJSON);
  ASSERT_TRUE(v.ok());
  auto p = decodeProfile(v.value);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value.Pool, "pool01");
  EXPECT_EQ(p.value.Version, 7);
  // A quarter has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(p.value.ValidUntil, 1700000060.25);
  ASSERT_EQ(p.value.Policy.Targets.items.size(), 1u);
  EXPECT_EQ(p.value.Policy.Targets.items[0].Ports.items, (std::vector<std::int64_t>{502, 1502}));
  ASSERT_TRUE(p.value.Policy.Ethernet);
  EXPECT_EQ(p.value.Policy.Ethernet->MAC, "02:00:00:00:00:01");
  EXPECT_EQ(encodeProfile(p.value).value, kProfileJSON);
}

// A present empty list is written as [] and an absent one as null, and decoding brings the
// difference back. An absent LAN is null too, while an absent Ethernet policy leaves out its key
// altogether.
TEST(Records, AbsentAndEmptyListsEncodeDifferently) {
  Profile p = validProfile();
  p.ValidUntil = 1700000000;
  p.Policy.LAN.reset();
  p.Policy.Targets = {{}, true};
  p.Policy.Services = {};
  const std::string want =
      R"({"pool_id":"pool01","endpoint":")" + pool01() + R"(","instance_id":")" + kInstance +
      R"(","site_id":")" + kSite + R"(","connector_id":")" + kConnector +
      R"(","config_version":1,"policy":{"lan_cidr":null,"targets":[],"services":null},"valid_until":1700000000})";
  EXPECT_EQ(encodeProfile(p).value, want);

  // Closes the circle: the decoded form must keep the difference and encode to the same bytes
  // again.
  auto back = decodeProfile(json::parse(want).value);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back.value.Policy.LAN);
  EXPECT_TRUE(back.value.Policy.Targets.present);
  EXPECT_FALSE(back.value.Policy.Services.present);
  EXPECT_EQ(encodeProfile(back.value).value, want);
}

// The distinction holds for nested lists too. Such a target fails validation, yet it must still
// encode.
TEST(Records, TargetPortsAbsentEncodeAsNull) {
  Profile p = validProfile();
  p.Policy.Targets.items[0].Ports = {};
  auto text = encodeProfile(p).value;
  EXPECT_NE(text.find(R"("ports":null)"), std::string::npos) << text;
}

// An empty code, a zero expiry and a missing profile are left out, but the state is written even
// when empty. The expiry 1.5e9 comes out as 1500000000, without exponent, and <, > and & are
// escaped.
TEST(Records, StatusOmitsEmptyFields) {
  EXPECT_EQ(encodeStatus(Status{"unpaired", "", 0, std::nullopt}).value, R"({"state":"unpaired"})");
  EXPECT_EQ(encodeStatus(Status{"pending", "c<d>&", 1.5e9, std::nullopt}).value,
            R"({"state":"pending","code":"c\u003cd\u003e\u0026","expires":1500000000})");
  EXPECT_EQ(encodeStatus(Status{"", "", 0, std::nullopt}).value, R"({"state":""})");

  Status bound{"ready", "", 0, validProfile()};
  auto text = encodeStatus(bound).value;
  // The profile follows the state directly, so the empty code and zero expiry in between have left
  // no trace.
  EXPECT_TRUE(text.starts_with(R"({"state":"ready","profile":{"pool_id":"pool01",)")) << text;
  auto back = decodeText(text);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.value.Profile);
  EXPECT_EQ(encodeProfile(*back.value.Profile).value, encodeProfile(validProfile()).value);
}

// JSON has no form for infinity, so encoding reports an error rather than writing a text that no
// parser would take.
TEST(Records, NonFiniteNumbersFailToEncode) {
  Profile p = validProfile();
  p.ValidUntil = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encodeProfile(p).ok());
}

// Keys match in any case, unlike in the local API's action bodies. Unknown keys are skipped
// whatever they hold, the last of a repeated key wins even across spellings, so Code "a" gives way
// to code "b", and null leaves a field at its empty value.
TEST(Records, DecodingIsLenientAboutKeys) {
  auto s = decodeText(R"({"STATE":"ready","unknown":{"x":[1,2]},"Code":"a","code":"b",
      "expires":null,"Profile":{"POOL_ID":"pool02","Policy":{"Targets":null,"SERVICES":["web"],
      "lan_cidr":"10.0.0.0/8","Ethernet":null},"config_version":3,"valid_until":5}})");
  ASSERT_TRUE(s.ok()) << s.err.message();
  EXPECT_EQ(s.value.State, "ready");
  EXPECT_EQ(s.value.Code, "b");
  EXPECT_EQ(s.value.Expires, 0);
  ASSERT_TRUE(s.value.Profile);
  const auto& p = *s.value.Profile;
  EXPECT_EQ(p.Pool, "pool02");
  EXPECT_EQ(p.Version, 3);
  EXPECT_EQ(p.ValidUntil, 5);
  EXPECT_FALSE(p.Policy.Targets.present);
  EXPECT_EQ(p.Policy.Services.items, std::vector<std::string>{"web"});
  EXPECT_EQ(p.Policy.LAN, "10.0.0.0/8");
  EXPECT_FALSE(p.Policy.Ethernet);
}

// In the third text a later null takes away the profile that came first, in keeping with the last
// key winning.
TEST(Records, NullOrAbsentProfileIsNoProfile) {
  for (const char* text : {R"({"state":"pending"})", R"({"state":"pending","profile":null})",
                           R"({"profile":{"pool_id":"pool01"},"profile":null})"}) {
    auto s = decodeText(text);
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_FALSE(s.value.Profile) << text;
  }
  // An empty object does count as a profile. It decodes because missing fields are no type error,
  // and it is validation that refuses it.
  auto empty = decodeText(R"({"profile":{}})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty.value.Profile);
  EXPECT_EQ(empty.value.Profile->Validate(kConnector).message(), kBadBinding);
}

// Each text is well-formed JSON with one value of the wrong type, from the top level down to a
// single port. A fraction is no integer, and 9223372036854775808 is one more than a signed 64-bit
// integer can hold, so it must fail instead of wrapping round.
TEST(Records, WrongValueTypesAreErrors) {
  for (const char* text : {
           R"([])",
           R"("ready")",
           R"(null)",
           R"({"state":1})",
           R"({"code":true})",
           R"({"expires":"soon"})",
           R"({"profile":[]})",
           R"({"profile":{"pool_id":1}})",
           R"({"profile":{"config_version":1.5}})",
           R"({"profile":{"config_version":"1"}})",
           R"({"profile":{"config_version":9223372036854775808}})",
           R"({"profile":{"valid_until":"tomorrow"}})",
           R"({"profile":{"policy":"all"}})",
           R"({"profile":{"policy":{"lan_cidr":24}}})",
           R"({"profile":{"policy":{"targets":{}}}})",
           R"({"profile":{"policy":{"targets":["meter"]}}})",
           R"({"profile":{"policy":{"targets":[{"ports":"502"}]}}})",
           R"({"profile":{"policy":{"targets":[{"ports":[502.5]}]}}})",
           R"({"profile":{"policy":{"services":"web"}}})",
           R"({"profile":{"policy":{"services":[1]}}})",
           R"({"profile":{"policy":{"ethernet":"02:00"}}})",
           R"({"profile":{"policy":{"ethernet":{"mac":2}}}})",
       }) {
    EXPECT_FALSE(decodeText(text).ok()) << text;
  }
}

TEST(Records, EncodingIsStableAcrossDecodes) {
  // Equal bindings written differently encode to the same bytes, so comparisons are by content.
  auto a =
      decodeText(R"({"profile":{"valid_until":1.70000006e9,"config_version":7,"pool_id":"pool01",
      "policy":{"services":["web"],"lan_cidr":"192.168.1.0/24"}}})");
  // The same binding as the first, with its keys in another order and 1.70000006e9 written out as
  // 1700000060.
  auto b = decodeText(R"({"profile":{"pool_id":"pool01","config_version":7,
      "policy":{"lan_cidr":"192.168.1.0/24","services":["web"]},"valid_until":1700000060}})");
  // Both must have decoded before their profiles are dereferenced.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(encodeProfile(*a.value.Profile).value, encodeProfile(*b.value.Profile).value);
}

}  // namespace
