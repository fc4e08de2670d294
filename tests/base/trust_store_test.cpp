#include "internal/base/trust_store.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/management_double.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_ca.hpp"

namespace quorvia::tls {
namespace {

using quorvia::testing::ManagementDouble;
using quorvia::testing::ScopedEnv;
using quorvia::testing::TestCA;

// TLS servers on loopback issued by two authorities; the tests decide which one the client
// context trusts, and where that trust comes from.
class TrustStoreTest : public ::testing::Test {
 protected:
  // A handshake with `server` dialled as "localhost", through a context made by clientContext:
  // true when the client accepted the server.
  static bool accepts(const Result<std::shared_ptr<asio::ssl::context>>& tls,
                      const ManagementDouble& server) {
    if (!tls.ok()) return false;
    asio::io_context ioc;
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, *tls.value);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_TRUE(expectServer(stream.native_handle(), "localhost"));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
  }

  // A system store that holds `ca` and counts how often it is asked.
  SystemTrust systemWith(const TestCA& ca) {
    return [this, der = ca.certDer()](X509_STORE* store) {
      ++systemAsked_;
      return addCertificates(store, {der});
    };
  }

  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = tmp_ / name;
    std::ofstream(path) << content;
    return path;
  }

  // A folder laid out as OpenSSL looks certificates up: by subject hash.
  std::string hashedFolder(const TestCA& ca) const {
    const std::string folder = tmp_ / "hashed";
    std::filesystem::create_directory(folder);
    const auto der = ca.certDer();
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::ofstream(folder + "/" + name) << ca.certPem();
    return folder;
  }

  TestCA ours;
  TestCA stranger{"Stranger Test CA"};
  ManagementDouble oursServer{ours.issue({"localhost"})};
  ManagementDouble strangerServer{stranger.issue({"localhost"})};
  quorvia::testing::TempDir tmp_;
  int systemAsked_ = 0;
  ScopedEnv noCertFile{"SSL_CERT_FILE", nullptr};
  ScopedEnv noCertDir{"SSL_CERT_DIR", nullptr};
};

// The certificates a Mac's Security framework hands out reach the store: the servers of that
// authority are accepted, others are not.
TEST_F(TrustStoreTest, WithoutSslCertFileTheSystemStoreDecides) {
  auto tls = clientContext(systemWith(ours));
  ASSERT_TRUE(tls.ok()) << tls.err.message();
  EXPECT_EQ(systemAsked_, 1);
  EXPECT_TRUE(accepts(tls, oursServer));
  EXPECT_FALSE(accepts(tls, strangerServer));

  // An empty value is no value.
  ScopedEnv empty("SSL_CERT_FILE", "");
  EXPECT_TRUE(accepts(clientContext(systemWith(ours)), oursServer));
  EXPECT_EQ(systemAsked_, 2);
}

TEST_F(TrustStoreTest, SslCertFileReplacesTheSystemStore) {
  ScopedEnv certFile("SSL_CERT_FILE", ours.certFile().c_str());
  auto tls = clientContext(systemWith(stranger));
  ASSERT_TRUE(tls.ok()) << tls.err.message();
  EXPECT_EQ(systemAsked_, 0);
  EXPECT_TRUE(accepts(tls, oursServer));
  EXPECT_FALSE(accepts(tls, strangerServer));
}

#if defined(__linux__)
// On Linux the system store is OpenSSL's default paths, SSL_CERT_DIR included; SSL_CERT_FILE
// shuts that folder out too rather than adding to it.
TEST_F(TrustStoreTest, OpenSslsCertificateFolderIsTheSystemStoreUnlessSslCertFileIsSet) {
  ScopedEnv certDir("SSL_CERT_DIR", hashedFolder(stranger).c_str());
  EXPECT_TRUE(accepts(clientContext(platformTrust()), strangerServer));

  ScopedEnv certFile("SSL_CERT_FILE", ours.certFile().c_str());
  auto tls = clientContext(platformTrust());
  EXPECT_FALSE(accepts(tls, strangerServer));
  EXPECT_TRUE(accepts(tls, oursServer));
}
#endif

// A store without certificates is refused when the context is made, with what is wrong, and
// an unusable SSL_CERT_FILE never falls back to the system store.
TEST_F(TrustStoreTest, AStoreWithoutCertificatesIsRefused) {
  const std::string missing = tmp_ / "missing.pem";
  const std::string empty = file("empty.pem", "");
  const std::string text = file("text.pem", "not a certificate\n");
  const std::string broken =
      file("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string key = file("key.pem", ours.issue({"localhost"}).keyPem);
  std::vector<unsigned char> trailing = ours.certDer();
  trailing.push_back(0);
  std::vector<unsigned char> cut = ours.certDer();
  cut.resize(cut.size() / 2);

  struct Case {
    const char* name;
    const char* certFile;  // null: unset
    std::vector<Der> system;
    std::string error;
  } cases[] = {
      {"SSL_CERT_FILE missing",
       missing.c_str(),
       {ours.certDer()},
       std::string(kCertFileText) + ": " + missing},
      {"SSL_CERT_FILE empty",
       empty.c_str(),
       {ours.certDer()},
       std::string(kCertFileText) + ": " + empty},
      {"SSL_CERT_FILE plain text", text.c_str(), {}, std::string(kCertFileText) + ": " + text},
      {"SSL_CERT_FILE broken PEM", broken.c_str(), {}, std::string(kCertFileText) + ": " + broken},
      {"SSL_CERT_FILE with a key only", key.c_str(), {}, std::string(kCertFileText) + ": " + key},
      {"system store empty", nullptr, {}, kNoSystemTrustText},
      {"system certificates unreadable", nullptr, {{1, 2, 3}, trailing, cut}, kNoSystemTrustText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    systemAsked_ = 0;
    auto tls = clientContext([&](X509_STORE* store) {
      ++systemAsked_;
      return addCertificates(store, c.system);
    });
    EXPECT_FALSE(tls.ok());
    EXPECT_EQ(tls.err.message(), c.error);
    EXPECT_EQ(systemAsked_, c.certFile ? 0 : 1);
  }
}

TEST_F(TrustStoreTest, UnreadableSystemCertificatesAreSkippedBesideGoodOnes) {
  const SystemTrust system = [&](X509_STORE* store) {
    return addCertificates(store, {{0x30, 0x03, 0x02, 0x01, 0x01}, ours.certDer(), {}});
  };
  auto tls = clientContext(system);
  ASSERT_TRUE(tls.ok()) << tls.err.message();
  EXPECT_TRUE(accepts(tls, oursServer));
}

// ---- Trust settings as macOS keeps them ----

Der cert(unsigned char id) {
  return {id};
}

UsageConstraint rule(SettingResult result, bool otherPolicy = false, bool narrowed = false) {
  return {.otherPolicy = otherPolicy, .narrowed = narrowed, .result = result};
}

std::set<Der> anchorsOf(const PlatformTrust& trust) {
  const auto list = serverAnchors(trust);
  const std::set<Der> set(list.begin(), list.end());
  EXPECT_EQ(set.size(), list.size()) << "a certificate listed twice";
  return set;
}

TEST(ServerAnchors, TheFirstDomainWithAVerdictDecidesAndDistrustRemovesAnAnchor) {
  using R = SettingResult;
  const auto deny = rule(R::deny);
  const auto trust = rule(R::trustRoot);
  struct Case {
    const char* name;
    PlatformTrust trust;
    std::set<Der> want;
  } cases[] = {
      {"system roots, each once", {{cert(1), cert(2), cert(1)}, {}, {}, {}}, {cert(1), cert(2)}},
      {"user distrusts a root", {{cert(1), cert(2)}, {{cert(2), {deny}}}, {}, {}}, {cert(1)}},
      {"admin trusts another", {{cert(1)}, {}, {{cert(3), {trust}}}, {}}, {cert(1), cert(3)}},
      {"no constraints: trusted for every use", {{}, {{cert(4), {}}}, {}, {}}, {cert(4)}},
      {"trusted as root", {{}, {}, {{cert(4), {rule(R::trustAsRoot)}}}, {}}, {cert(4)}},
      {"user trust overrides system distrust",
       {{}, {{cert(5), {trust}}}, {}, {{cert(5), {deny}}}},
       {cert(5)}},
      {"user unspecified leaves it to admin distrust",
       {{cert(1)}, {{cert(1), {rule(R::unspecified)}}}, {{cert(1), {deny}}}, {}},
       {}},
      {"unspecified alone: a root stays, nothing is added",
       {{cert(1)}, {{cert(1), {rule(R::unspecified)}}, {cert(2), {rule(R::unspecified)}}}, {}, {}},
       {cert(1)}},
      {"invalid result decides nothing", {{}, {{cert(2), {rule(R::invalid)}}}, {}, {}}, {}},
      {"distrust for another policy is not for TLS servers",
       {{cert(1)}, {{cert(1), {rule(R::deny, true)}}}, {}, {}},
       {cert(1)}},
      {"trust for another policy adds nothing",
       {{}, {{cert(2), {rule(R::trustRoot, true)}}}, {}, {}},
       {}},
      {"narrowed trust adds nothing",
       {{}, {{cert(2), {rule(R::trustRoot, false, true)}}}, {}, {}},
       {}},
      {"narrowed distrust still removes",
       {{cert(1)}, {{cert(1), {rule(R::deny, false, true)}}}, {}, {}},
       {}},
      {"the first applicable constraint decides: trust",
       {{cert(1)}, {{cert(1), {rule(R::deny, true), trust, deny}}}, {}, {}},
       {cert(1)}},
      {"the first applicable constraint decides: distrust",
       {{}, {{cert(2), {rule(R::unspecified), deny, trust}}}, {}, {}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anchorsOf(c.trust), c.want);
  }
}

}  // namespace
}  // namespace quorvia::tls
