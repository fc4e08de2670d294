/*
 * Points a Manager at a local HTTPS double and checks which server certificates it accepts, when
 * it reads the trust store, and how it treats redirects, refusals, oversized bodies and silence.
 * The fixture puts one test authority in force; a test then issues a server certificate from it or
 * from another authority, sets the canned answer and asks for the status. A refused server is
 * checked from both ends: the client gives its unreachable text, and the double has seen a failed
 * handshake but no request.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/trust_store.hpp"

#include "tavrel/manager.hpp"
#include "tests/manager/harness.hpp"
#include "tests/support/management_double.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::tavrel {
namespace {

using namespace std::chrono_literals;
using namespace manager_test;
using quorvia::testing::ScopedCertFile;
using quorvia::testing::TestCA;

// The client trusts only `trusted` (through SSL_CERT_FILE, read at the Manager's first HTTPS
// request).
class ManagerTLS : public ::testing::Test {
 protected:
  // A new Manager is built for each call, so no trust store or connection carries over between
  // cases. The lambda borrows that local, so runClient has to be done with it before this returns.
  Result<tavrel::Status> statusFrom(const ManagementDouble& server, const std::string& host,
                                    Clock::duration requestTimeout = kRequestTimeout) {
    Manager manager(server.origin(host), kTestIdentity, requestTimeout);
    return runClient([&](const Context& ctx) { return manager.Status(ctx); });
  }

  // Must stay above `trust`: members are initialised in declaration order, and the initialiser of
  // `trust` calls certFile() on this one.
  TestCA trusted;
  ScopedCertFile trust{trusted.certFile()};
};

TEST_F(ManagerTLS, ServerIsAcceptedOnlyWithACertificateForTheNameOrAddressDialled) {
  struct Case {
    const char* name;
    std::vector<std::string> dnsNames;
    std::vector<std::string> addresses;
    std::string host;
    bool accepted;
    // Compared only for accepted rows; refused ones leave it empty because no request arrives to
    // compare with.
    std::string sni;
  } cases[] = {
      {"name matches", {"localhost"}, {}, "localhost", true, "localhost"},
      {"address matches, no SNI for addresses", {}, {"127.0.0.1"}, "127.0.0.1", true, ""},
      {"certificate for another name", {"management.example"}, {}, "localhost", false, ""},
      {"name certificate dialled by address", {"localhost"}, {}, "127.0.0.1", false, ""},
      {"address certificate dialled by name", {}, {"127.0.0.1"}, "localhost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A double per case starts with no requests and no failed handshakes, so the counts below
    // belong to this row alone.
    ManagementDouble server(trusted.issue(c.dnsNames, c.addresses));
    // Set for refused rows too: if a wrong certificate were accepted, the call would succeed and
    // the checks below would fail.
    server.answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
    auto answer = statusFrom(server, c.host);
    if (c.accepted) {
      ASSERT_TRUE(answer.ok()) << answer.err.message();
      EXPECT_EQ(answer.value.State, "pending");
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].serverName, c.sni);
      // The line breaks on both sides make this match one whole header line, with the double's own
      // port after the dialled name.
      EXPECT_NE(
          seen[0].raw.find("\r\nHost: " + c.host + ":" + std::to_string(server.port()) + "\r\n"),
          std::string::npos);
    } else {
      EXPECT_EQ(answer.err.message(), kUnreachableText);
      // Waits, because the server side may notice the broken handshake later than the client
      // reports it.
      EXPECT_TRUE(server.waitForFailedHandshakes(1, 2s));
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(ManagerTLS, CertificateFromAnUntrustedAuthorityIsRefused) {
  // The certificate carries the dialled name, so only its issuer can be the reason for the
  // refusal.
  TestCA stranger;
  ManagementDouble server(stranger.issue({"localhost"}));
  server.answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  auto answer = statusFrom(server, "localhost");
  EXPECT_EQ(answer.err.message(), kUnreachableText);
  EXPECT_TRUE(server.waitForFailedHandshakes(1, 2s));
  EXPECT_TRUE(server.requests().empty());
}

// The trust store is loaded once, when the manager is built. One that cannot be loaded fails
// every HTTPS request with the store's own reason, before any connection; a plain development
// origin needs none.
TEST_F(ManagerTLS, AnUnloadableTrustStoreFailsHttpsRequestsBeforeConnecting) {
  const std::string missing = trusted.certFile() + ".missing";
  ManagementDouble server(trusted.issue({"localhost"}));
  ManagementDouble plain;
  for (auto* s : {&server, &plain}) {
    s->answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  }
  // An optional lets the test end the override midway with reset().
  std::optional<ScopedCertFile> unusable(std::in_place, missing);
  Manager secure(server.origin("localhost"), kTestIdentity);
  Manager dev(plain.origin(), kTestIdentity);

  auto answer = runClient([&](const Context& ctx) { return secure.Status(ctx); });
  EXPECT_EQ(answer.err.message(), std::string(tls::kCertFileText) + ": " + missing);
  // The store read at the first HTTPS request is kept: a usable one afterwards changes nothing.
  unusable.reset();
  // The same Manager has to ask again here; statusFrom would build a new one, which would read the
  // store afresh.
  auto again = runClient([&](const Context& ctx) { return secure.Status(ctx); });
  EXPECT_EQ(again.err.message(), answer.err.message());
  // Expects the wait to run out: within 200 ms no handshake may even have been tried and failed.
  EXPECT_FALSE(server.waitForFailedHandshakes(1, 200ms));
  EXPECT_TRUE(server.requests().empty());

  auto devAnswer = runClient([&](const Context& ctx) { return dev.Status(ctx); });
  ASSERT_TRUE(devAnswer.ok()) << devAnswer.err.message();
  EXPECT_EQ(devAnswer.value.State, "pending");
}

// Reading the system's certificates takes a noticeable moment, which start-up should not wait
// for: building a manager reads no trust store, its first HTTPS request does.
TEST_F(ManagerTLS, TheTrustStoreIsReadAtTheFirstHttpsRequest) {
  ManagementDouble server(trusted.issue({"localhost"}));
  server.answer("/api/device/profile", Answer::json(R"({"state":"pending"})"));
  // In force only while the Manager is built. Had the constructor read the store, the request
  // below would fail with the missing file's error.
  std::optional<ScopedCertFile> unusable(std::in_place, trusted.certFile() + ".missing");
  Manager manager(server.origin("localhost"), kTestIdentity);
  unusable.reset();

  auto answer = runClient([&](const Context& ctx) { return manager.Status(ctx); });
  ASSERT_TRUE(answer.ok()) << answer.err.message();
  EXPECT_EQ(answer.value.State, "pending");
}

TEST_F(ManagerTLS, RedirectIsRefusedAndNotFollowed) {
  ManagementDouble server(trusted.issue({"localhost"}));
  // The target has the same origin and its own valid answer, so following it would succeed and
  // return "ready". The error can therefore only come from the redirect itself.
  server.answer("/api/device/profile",
                Answer::redirect(server.origin("localhost") + "/followed", 307));
  server.answer("/followed", Answer::json(R"({"state":"ready"})"));
  auto answer = statusFrom(server, "localhost");
  EXPECT_EQ(answer.err.message(), kUnreachableText);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/device/profile");
}

// Each answer() call replaces the one before it for the same path, so a single server serves the
// three cases in turn.
TEST_F(ManagerTLS, HttpsAnswersGetTheSameChecksAsPlainOnes) {
  ManagementDouble server(trusted.issue({"localhost"}));
  server.answer("/api/device/profile", Answer::empty(403));
  auto denied = statusFrom(server, "localhost");
  ASSERT_NE(denied.err.denied(), nullptr);
  EXPECT_EQ(denied.err.denied()->Status, 403);

  // One byte over the limit, the smallest size that counts as too large.
  server.answer("/api/device/profile", Answer::json(std::string(kMaxAnswerBytes + 1, ' ')));
  EXPECT_EQ(statusFrom(server, "localhost").err.message(), kBadAnswerText);

  // The double never replies, so the 300 ms passed here decides how long the call takes.
  server.answer("/api/device/profile", Answer::hang());
  EXPECT_EQ(statusFrom(server, "localhost", 300ms).err.message(), kUnreachableText);
}

}  // namespace
}  // namespace quorvia::tavrel
