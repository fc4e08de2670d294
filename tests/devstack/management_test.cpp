/*
 * Hands paths and JSON bodies straight to the management object and checks the status, the JSON
 * and the bookkeeping that result. Clock and codes come from the fixture, so expiry needs no
 * waiting and codes are predictable. A connector moves from unpaired to pending, then to ready by
 * confirmation or to expired by time; network reports are accepted only once a binding exists and
 * raise its version when the network changes.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "tools/devstack/management.hpp"

// The management server's bookkeeping without transport: refusals, expiry and confirmation.
namespace quorvia::devstack {
namespace {

const std::string kConnector(32, 'c');
const std::string kSecret(64, 'e');

// `extra` is pasted in before the closing brace, so it has to begin with a comma, as in
// ,"platform":"mac".
std::string body(const std::string& connector = kConnector, const std::string& secret = kSecret,
                 const std::string& extra = "") {
  return R"({"connector_id":")" + connector + R"(","secret":")" + secret + "\"" + extra + "}";
}

boost::json::object parsed(const Reply& r) {
  EXPECT_EQ(r.status, 200u) << r.body;
  return boost::json::parse(r.body).as_object();
}

class ManagementTest : public ::testing::Test {
 protected:
  // The clock m_ reads through its callback; raising it moves time forward. It and codes_ stand
  // before m_ so that they are initialized when the callbacks can first be called.
  std::int64_t now_ = 1'800'000'000;
  int codes_ = 0;
  Management m_{[this] { return now_; }, [] { return std::string(32, 'a'); },
                [this] {
                  // Codes that share their first 8 characters, to exercise prefix matching.
                  std::string c = std::to_string(++codes_);
                  // 8 shared characters, then zeros and the counter to fill 56, always 64 in all.
                  // The first code ends in 1, the second in 2.
                  return std::string("abcdef01") + std::string(56 - c.size(), '0') + c;
                }};

  std::string start(const std::string& connector = kConnector) {
    auto r = m_.handle("/api/device/start", body(connector, kSecret, R"(,"platform":"mac")"));
    return std::string(parsed(r).at("code").as_string());
  }
  std::string state(const std::string& connector = kConnector) {
    return std::string(
        parsed(m_.handle("/api/device/profile", body(connector))).at("state").as_string());
  }
};

TEST_F(ManagementTest, RefusesBadRequests) {
  // Gives the server a stored secret, without which the wrong-secret cases would have nothing to
  // differ from.
  start();
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"unknown path", "/api/device/other", body(), 404},
      {"not JSON", "/api/device/profile", "connector_id=x", 400},
      {"JSON array", "/api/device/profile", "[]", 400},
      {"short connector", "/api/device/profile", body(std::string(31, 'c')), 400},
      {"upper-case secret", "/api/device/profile", body(kConnector, std::string(64, 'E')), 400},
      {"wrong secret", "/api/device/profile", body(kConnector, std::string(64, 'f')), 403},
      {"wrong secret on start", "/api/device/start", body(kConnector, std::string(64, 'f')), 403},
      {"network before confirmation", "/api/device/network",
       body(kConnector, kSecret, R"(,"expected_version":1,"lan_cidr":"192.168.1.0/24")"), 409},
      {"oversized", "/api/device/profile", body() + std::string(kMaxRequestBytes, ' '), 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m_.handle(c.path, c.body).status, c.status) << c.name;
  }
  EXPECT_EQ(state(), "pending") << "a refused request must not change the pairing";
}

TEST_F(ManagementTest, UnknownClientIsUnpairedAndStartBeginsANewPairing) {
  // An unknown connector gets a normal 200 answer with this state, not an error.
  EXPECT_EQ(state(), "unpaired");
  const std::string first = start();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(state(), "pending");
  ASSERT_EQ(m_.confirm(first).count, 1);
  EXPECT_EQ(state(), "ready");
  // A new start after confirmation is a new pairing that waits again.
  const std::string second = start();
  EXPECT_NE(first, second);
  EXPECT_EQ(state(), "pending");
  EXPECT_EQ(m_.confirm(first).count, 0) << "a used code stays used";
}

TEST_F(ManagementTest, CodesExpire) {
  start();
  // Exactly the lifetime, not a second more: a code is already expired when its age reaches the
  // limit.
  now_ += kCodeLifetimeSeconds;
  EXPECT_EQ(state(), "expired");
  EXPECT_TRUE(m_.pending().empty());
  // With nothing waiting, "all" is reported as an error and not as a successful confirmation of
  // zero.
  auto r = m_.confirm("all");
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(ManagementTest, ConfirmByCodePrefixLinkOrAll) {
  const std::string a = start(std::string(32, '1'));
  const std::string b = start(std::string(32, '2'));
  start(std::string(32, '3'));
  ASSERT_EQ(m_.pending().size(), 3u);
  // Eight characters are long enough but match three codes, and an ambiguous prefix confirms none
  // of them.
  EXPECT_FALSE(m_.confirm("abcdef01").error.empty()) << "a prefix shared by all codes";
  EXPECT_FALSE(m_.confirm("abcdef0").error.empty()) << "prefix too short";
  EXPECT_FALSE(m_.confirm(std::string(64, '9')).error.empty());
  EXPECT_EQ(m_.confirm(a).count, 1);
  // From a link, the code is taken out of the part after "#code=".
  EXPECT_EQ(m_.confirm("https://portal.example/connect#code=" + b).count, 1);
  // Two of the three are confirmed by now, so "all" finds one.
  EXPECT_EQ(m_.confirm("all").count, 1);
  EXPECT_TRUE(m_.pending().empty());
  for (char c : {'1', '2', '3'}) {
    EXPECT_TRUE(m_.binding(std::string(32, c)).has_value()) << c;
  }
}

TEST_F(ManagementTest, NetworkReportRecordsTheNetworkOnce) {
  ASSERT_EQ(m_.confirm(start()).count, 1);
  auto report = [&](const std::string& cidr, std::int64_t version) {
    return m_.handle("/api/device/network",
                     body(kConnector, kSecret,
                          R"(,"expected_version":)" + std::to_string(version) + R"(,"lan_cidr":")" +
                              cidr + "\""));
  };
  struct Bad {
    std::string cidr;
    std::int64_t version;
    unsigned status;
  };
  // The binding is at version 1, so expecting 2 conflicts. The others have the right version and
  // fail on the network: host bits set, a public range, a prefix longer than /30, leading zeros,
  // and no prefix at all.
  const Bad bad[] = {{"192.168.1.0/24", 2, 409},   {"192.168.1.5/24", 1, 400},
                     {"8.8.8.0/24", 1, 400},       {"192.168.1.0/31", 1, 400},
                     {"192.168.001.0/24", 1, 400}, {"192.168.1.0", 1, 400}};
  for (const auto& b : bad) EXPECT_EQ(report(b.cidr, b.version).status, b.status) << b.cidr;
  EXPECT_EQ(m_.binding(kConnector)->Version, 1) << "refused reports change nothing";

  auto first = parsed(report("10.20.0.0/16", 1));
  EXPECT_EQ(first.at("profile").at("config_version").as_int64(), 2);
  EXPECT_EQ(first.at("profile").at("policy").at("lan_cidr").as_string(), "10.20.0.0/16");
  // The same network again changes nothing, so the connector's session is left alone.
  auto again = parsed(report("10.20.0.0/16", 2));
  EXPECT_EQ(again.at("profile"), first.at("profile"));
  // A different network counts as a change and raises the version from 2 to 3; the repeated report
  // before it left it at 2.
  EXPECT_EQ(parsed(report("192.168.7.0/24", 2)).at("profile").at("config_version").as_int64(), 3);
  EXPECT_EQ(m_.binding(kConnector)->Policy.LAN, "192.168.7.0/24");
}

TEST(CanonicalPrivateNetwork, Table) {
  struct Case {
    const char* cidr;
    bool ok;
  };
  const Case cases[] = {{"10.0.0.0/8", true},
                        {"172.16.0.0/12", true},
                        {"192.168.10.0/30", true},
                        {"172.32.0.0/16", false},
                        {"192.168.10.4/30", true},
                        {"192.168.10.4/29", false},
                        {"192.168.10.0/024", false},
                        {"192.168.10.0/", false},
                        {"::ffff:192.168.1.0/120", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(canonicalPrivateNetwork(c.cidr), c.ok) << c.cidr;
}

}  // namespace
}  // namespace quorvia::devstack
