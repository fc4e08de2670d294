/*
 * Checks which servers a client TLS context accepts, and where the certificates it trusts come
 * from. The fixture makes two authorities and a loopback server for each, so a test can let the
 * context trust one and expect the other to be refused. A context is built from a callback that
 * fills an X509_STORE, and the result is judged by a handshake or by its error text. The later
 * tests feed trust settings through serverTrust directly, through a three-certificate chain, and
 * through repeated reads that may be incomplete. The environment decides too, so it is cleared
 * before each fixture test.
 */
#include "internal/base/trust_store.hpp"

#include <openssl/ssl.h>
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
    // A context that could not be made counts as "not accepted". A test that expects a refusal
    // therefore has to show in some other way that the context itself is good.
    return tls.ok() && !suiteWith(tls.value, server).empty();
  }

  // The same handshake: the suite it settles on, empty when it fails.
  static std::string suiteWith(const std::shared_ptr<asio::ssl::context>& tls,
                               const ManagementDouble& server) {
    asio::io_context ioc;
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, *tls);
    // This overload of connect throws, so a server that cannot be reached ends the test with an
    // exception instead of passing for a refused certificate.
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_TRUE(expectServer(stream.native_handle(), "localhost"));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {};
    return SSL_CIPHER_get_name(SSL_get_current_cipher(stream.native_handle()));
  }

  // A system store that holds `ca` and counts how often it is asked.
  SystemTrust systemWith(const TestCA& ca) {
    // The lambda owns a copy of the certificate but refers to the fixture for the count, so it
    // must not be called after the fixture has gone.
    return [this, der = ca.certDer()](X509_STORE* store) {
      ++systemAsked_;
      return addCertificates(store, {der});
    };
  }

  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = tmp_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is handed out.
    std::ofstream(path) << content;
    return path;
  }

  // A folder laid out as OpenSSL looks certificates up: by subject hash.
  std::string hashedFolder(const TestCA& ca) const {
    const std::string folder = tmp_ / "hashed";
    std::filesystem::create_directory(folder);
    const auto der = ca.certDer();
    // d2i_X509 moves the pointer it is given past what it parsed, hence a separate pointer rather
    // than the vector's own.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Eight hex digits, ".0" and the terminating zero take 11 bytes.
    char name[16];
    // OpenSSL looks for the hash in lower-case hex with a running number behind it; 0 is the first
    // certificate with that hash, and the lookup starts there.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::ofstream(folder + "/" + name) << ca.certPem();
    return folder;
  }

  // The servers below take their certificates from these authorities while they are initialized,
  // so the authorities have to stay declared first.
  TestCA ours;
  TestCA stranger{"Stranger Test CA"};
  ManagementDouble oursServer{ours.issue({"localhost"})};
  ManagementDouble strangerServer{stranger.issue({"localhost"})};
  quorvia::testing::TempDir tmp_;
  // Counts calls of the system store callback. A test that makes several contexts sees the sum
  // unless it sets the count back.
  int systemAsked_ = 0;
  // Unset for the length of each test, so that settings of the machine running the tests cannot
  // replace or extend the trust under test. A test's own ScopedEnv goes on top of these.
  ScopedEnv noCertFile{"SSL_CERT_FILE", nullptr};
  ScopedEnv noCertDir{"SSL_CERT_DIR", nullptr};
};

// The certificates a Mac's Security framework hands out reach the store: the servers of that
// authority are accepted, others are not.
TEST_F(TrustStoreTest, WithoutSslCertFileTheSystemStoreDecides) {
  auto tls = clientContext(systemWith(ours));
  ASSERT_TRUE(tls.ok()) << tls.err.message();
  // The store is asked while the context is made; the handshakes below do not ask again.
  EXPECT_EQ(systemAsked_, 1);
  EXPECT_TRUE(accepts(tls, oursServer));
  EXPECT_FALSE(accepts(tls, strangerServer));

  // An empty value is no value.
  ScopedEnv empty("SSL_CERT_FILE", "");
  EXPECT_TRUE(accepts(clientContext(systemWith(ours)), oursServer));
  // The second context asked for itself: clientContext keeps nothing from the first call.
  EXPECT_EQ(systemAsked_, 2);
}

TEST_F(TrustStoreTest, SslCertFileReplacesTheSystemStore) {
  ScopedEnv certFile("SSL_CERT_FILE", ours.certFile().c_str());
  // The system store holds the other authority on purpose: if the file merely added to it, the
  // stranger's server would be accepted below.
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
  // Shows that the folder works by itself, which gives the refusal further down its meaning:
  // SSL_CERT_DIR is still set there.
  EXPECT_TRUE(accepts(clientContext(platformTrust()), strangerServer));

  ScopedEnv certFile("SSL_CERT_FILE", ours.certFile().c_str());
  auto tls = clientContext(platformTrust());
  EXPECT_FALSE(accepts(tls, strangerServer));
  EXPECT_TRUE(accepts(tls, oursServer));
}
#endif

// All three suites are offered, AES-128-GCM first; a server that goes by the client's order,
// as OpenSSL's does by default, takes it.
TEST_F(TrustStoreTest, AesGcmWithA128BitKeyIsOfferedFirst) {
  auto tls = clientContext(systemWith(ours));
  ASSERT_TRUE(tls.ok()) << tls.err.message();
  std::vector<std::string> offered;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(tls.value->native_handle());
  // Just the first three entries are compared, as suites for older protocol versions may follow
  // them in the list.
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers) && i < 3; ++i) {
    offered.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                               "TLS_CHACHA20_POLY1305_SHA256"}));
  // The list shows what is offered; this handshake shows what a server really picks from it.
  EXPECT_EQ(suiteWith(tls.value, oursServer), "TLS_AES_128_GCM_SHA256");
}

// A store without certificates is refused when the context is made, with what is wrong, and
// an unusable SSL_CERT_FILE never falls back to the system store.
TEST_F(TrustStoreTest, AStoreWithoutCertificatesIsRefused) {
  const std::string missing = tmp_ / "missing.pem";
  // Five ways for the file to be unusable: absent, without content, without PEM, with PEM that
  // holds no readable certificate, and with valid PEM of another kind.
  const std::string empty = file("empty.pem", "");
  const std::string text = file("text.pem", "not a certificate\n");
  const std::string broken =
      file("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string key = file("key.pem", ours.issue({"localhost"}).keyPem);
  // A whole certificate with one byte too many. Parsing alone would succeed and stop before that
  // byte, so the case passes only if leftover input is refused as well.
  std::vector<unsigned char> trailing = ours.certDer();
  trailing.push_back(0);
  std::vector<unsigned char> cut = ours.certDer();
  cut.resize(cut.size() / 2);

  // Where certFile is set, the error must name that path. The first two cases also offer a good
  // system certificate, so a silent fallback would produce a working context and be noticed. The
  // pointers refer to the strings above, which outlive the table.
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
    // Set back for each case, since the check at the end of the loop expects an exact count.
    systemAsked_ = 0;
    auto tls = clientContext([&](X509_STORE* store) {
      ++systemAsked_;
      return addCertificates(store, c.system);
    });
    EXPECT_FALSE(tls.ok());
    EXPECT_EQ(tls.err.message(), c.error);
    // With SSL_CERT_FILE set the system store is not even asked, although the file turned out to
    // be unusable.
    EXPECT_EQ(systemAsked_, c.certFile ? 0 : 1);
  }
}

TEST_F(TrustStoreTest, UnreadableSystemCertificatesAreSkippedBesideGoodOnes) {
  const SystemTrust system = [&](X509_STORE* store) {
    // The good certificate stands between two unreadable entries, so neither a bad start nor a bad
    // end may spoil the whole list.
    return addCertificates(store, {{0x30, 0x03, 0x02, 0x01, 0x01}, ours.certDer(), {}});
  };
  auto tls = clientContext(system);
  ASSERT_TRUE(tls.ok()) << tls.err.message();
  EXPECT_TRUE(accepts(tls, oursServer));
}

// ---- Trust settings as macOS keeps them ----

// Real certificates, since whether one is self-signed decides: five roots (1 to 5) and an
// intermediate issued by root 1.
constexpr unsigned char kIntermediate = 6;

// Ids count from 1. The certificates are made once and kept, because the tests compare DER bytes:
// cert(2) in the settings and cert(2) in the expected set must be identical. Id 0 wraps around in
// the subtraction and, like 7, makes at() throw.
const Der& cert(unsigned char id) {
  static const TestCA authorities[] = {TestCA("Root 1"), TestCA("Root 2"), TestCA("Root 3"),
                                       TestCA("Root 4"), TestCA("Root 5")};
  static const TestCA intermediate("Intermediate", authorities[0]);
  static const std::vector<Der> ders{authorities[0].certDer(), authorities[1].certDer(),
                                     authorities[2].certDer(), authorities[3].certDer(),
                                     authorities[4].certDer(), intermediate.certDer()};
  return ders.at(id - 1U);
}

constexpr auto kOther = ConstraintPolicy::other;
constexpr auto kUnreadable = ConstraintPolicy::unreadable;

// Without further arguments the rule is one for TLS servers that nothing narrows, the plain case
// that applies fully.
UsageConstraint rule(SettingResult result, ConstraintPolicy policy = ConstraintPolicy::tlsServer,
                     bool narrowed = false) {
  return {.policy = policy, .narrowed = narrowed, .result = result};
}

// A set would silently swallow repeats, so the sizes are compared: roots 1, 2, 1 must come out of
// serverTrust as two anchors, not three.
std::set<Der> set(const std::vector<Der>& list) {
  const std::set<Der> out(list.begin(), list.end());
  EXPECT_EQ(out.size(), list.size()) << "a certificate listed twice";
  return out;
}

// Each case goes through serverTrust without any handshake. Doubt is resolved towards refusal: a
// narrowed rule or one with an unreadable policy still denies, but never adds an anchor.
TEST(ServerTrust, TheFirstDomainWithAVerdictDecidesAndDistrustRefusesACertificate) {
  using R = SettingResult;
  using S = TrustSource;
  const auto deny = rule(R::deny);
  const auto trust = rule(R::trustRoot);
  const auto asRoot = rule(R::trustAsRoot);
  // Not self-signed, which separates the two kinds of trust: trustRoot and an empty constraint
  // list do nothing for it, while trustAsRoot makes it an anchor.
  const Der& mid = cert(kIntermediate);
  struct Case {
    const char* name;
    // Filled by position: the system's roots, then the user, admin and system domains, then the
    // sources that could not be read. Each domain entry pairs a certificate with its constraints,
    // and an empty list means trust for every use.
    PlatformTrust trust;
    // Within one certificate's list the first rule that applies and has a verdict wins. For deny
    // (other policy), trust, deny, the first is skipped and the second makes an anchor; for
    // unspecified, deny, trust, the certificate is denied.
    std::set<Der> anchors;
    std::set<Der> denied;
  } cases[] = {
      {"system roots, each once", {{cert(1), cert(2), cert(1)}}, {cert(1), cert(2)}, {}},
      {"user distrusts a root", {{cert(1), cert(2)}, {{cert(2), {deny}}}}, {cert(1)}, {cert(2)}},
      {"admin trusts another", {{cert(1)}, {}, {{cert(3), {trust}}}}, {cert(1), cert(3)}, {}},
      {"no constraints: trusted for every use", {{}, {{cert(4), {}}}}, {cert(4)}, {}},
      {"trusted as root", {{}, {}, {{cert(4), {asRoot}}}}, {cert(4)}, {}},
      {"user trust overrides system distrust",
       {{}, {{cert(5), {trust}}}, {}, {{cert(5), {deny}}}},
       {cert(5)},
       {}},
      {"user unspecified leaves it to admin distrust",
       {{cert(1)}, {{cert(1), {rule(R::unspecified)}}}, {{cert(1), {deny}}}},
       {},
       {cert(1)}},
      {"unspecified alone: a root stays, nothing is added",
       {{cert(1)}, {{cert(1), {rule(R::unspecified)}}, {cert(2), {rule(R::unspecified)}}}},
       {cert(1)},
       {}},
      {"invalid result decides nothing", {{}, {{cert(2), {rule(R::invalid)}}}}, {}, {}},
      {"distrust for another policy is not for TLS servers",
       {{cert(1)}, {{cert(1), {rule(R::deny, kOther)}}}},
       {cert(1)},
       {}},
      {"trust for another policy adds nothing",
       {{}, {{cert(2), {rule(R::trustRoot, kOther)}}}},
       {},
       {}},
      {"distrust with an unreadable policy counts",
       {{cert(1)}, {{cert(1), {rule(R::deny, kUnreadable)}}}},
       {},
       {cert(1)}},
      {"trust with an unreadable policy adds nothing",
       {{},
        {{cert(2), {rule(R::trustRoot, kUnreadable)}},
         {cert(3), {rule(R::trustAsRoot, kUnreadable)}}}},
       {},
       {}},
      {"narrowed trust adds nothing",
       {{}, {{cert(2), {rule(R::trustRoot, ConstraintPolicy::tlsServer, true)}}}},
       {},
       {}},
      {"narrowed distrust still counts",
       {{cert(1)}, {{cert(1), {rule(R::deny, ConstraintPolicy::tlsServer, true)}}}},
       {},
       {cert(1)}},
      {"the first applicable constraint decides: trust",
       {{cert(1)}, {{cert(1), {rule(R::deny, kOther), trust, deny}}}},
       {cert(1)},
       {}},
      {"the first applicable constraint decides: distrust",
       {{}, {{cert(2), {rule(R::unspecified), deny, trust}}}},
       {},
       {cert(2)}},
      {"trust root on a certificate that is not self-signed adds nothing",
       {{}, {{mid, {trust}}}},
       {},
       {}},
      {"no constraints on a certificate that is not self-signed add nothing",
       {{}, {}, {{mid, {}}}},
       {},
       {}},
      {"trust as root adds a certificate that is not self-signed",
       {{}, {{mid, {asRoot}}}},
       {mid},
       {}},
      {"trust root on a certificate that is not self-signed leaves it to the next domain",
       {{}, {{mid, {trust}}}, {{mid, {deny}}}},
       {},
       {mid}},
      {"user domain unreadable: the roots and the admin domain still decide",
       {{cert(1), cert(2)}, {}, {{cert(2), {deny}}, {cert(3), {trust}}}, {}, {S::user}},
       {cert(1), cert(3)},
       {cert(2)}},
      {"roots unreadable: the domains still decide",
       {{}, {{cert(4), {trust}}}, {}, {{cert(5), {deny}}}, {S::anchors}},
       {cert(4)},
       {cert(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = serverTrust(c.trust);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(set(got.value.anchors), c.anchors);
    EXPECT_EQ(got.value.denied, c.denied);
  }

  // Root 1 is listed and would be an anchor, yet the call fails: with all four sources unreadable
  // the result is an error, not a partial answer.
  auto nothing = serverTrust({{cert(1)}, {}, {}, {}, {S::anchors, S::user, S::admin, S::system}});
  EXPECT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.err.message(), kSystemTrustUnreadableText);
}

// A server whose certificate comes from an intermediate of a root: the chain the client
// verifies has three certificates, and the trust settings decide about each.
class TrustSettingsChainTest : public TrustStoreTest {
 protected:
  // Gives the same answer at every read, with no source marked unreadable.
  static SystemTrust settings(PlatformTrust trust) {
    return settingsTrust([trust] { return trust; });
  }

  // Declared in the order of issue, since each initializer uses the one before it: root,
  // intermediate, then the server's certificate.
  TestCA root{"Chain Root CA"};
  TestCA intermediate{"Chain Intermediate CA", root};
  ManagementDouble chainServer{intermediate.issue({"localhost"})};
};

TEST_F(TrustSettingsChainTest, DenyAnywhereInTheChainRefusesAndTrustAsRootAnchorsAnyCertificate) {
  using R = SettingResult;
  const Der rootDer = root.certDer();
  const Der mid = intermediate.certDer();
  // Beside the test's own anchors, so that no case fails only for an empty store.
  const Der unrelated = stranger.certDer();
  // The last three cases leave the root out, so acceptance depends on whether the chain may end at
  // the intermediate. Only trustAsRoot allows that.
  struct Case {
    const char* name;
    PlatformTrust trust;
    bool accepted;
  } cases[] = {
      {"the root trusted", {{unrelated, rootDer}}, true},
      {"the intermediate denied under a trusted root",
       {{unrelated, rootDer}, {{mid, {rule(R::deny)}}}},
       false},
      {"the intermediate denied for another policy",
       {{unrelated, rootDer}, {{mid, {rule(R::deny, kOther)}}}},
       true},
      {"the intermediate denied by admin, the root trusted by user",
       {{unrelated}, {{rootDer, {rule(R::trustRoot)}}}, {{mid, {rule(R::deny)}}}},
       false},
      {"the root denied", {{unrelated, rootDer}, {}, {}, {{rootDer, {rule(R::deny)}}}}, false},
      {"the intermediate trusted as root, no root",
       {{unrelated}, {{mid, {rule(R::trustAsRoot)}}}},
       true},
      {"trust root on the intermediate, no root",
       {{unrelated}, {{mid, {rule(R::trustRoot)}}}},
       false},
      {"no constraints on the intermediate, no root", {{unrelated}, {}, {{mid, {}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own settingsTrust, so no settings kept from an earlier case can answer
    // for it.
    EXPECT_EQ(accepts(clientContext(settings(c.trust)), chainServer), c.accepted);
  }
}

// Reading the Keychain can fail for a moment; only a read that had every source is kept.
TEST_F(TrustStoreTest, OnlyACompleteReadOfTheTrustSettingsIsKept) {
  using S = TrustSource;
  // The four answers come in this order, one for each read. The last one trusts the other
  // authority alone, so a read too many would turn the results of the handshakes around.
  const PlatformTrust failed{{}, {}, {}, {}, {S::anchors, S::user, S::admin, S::system}};
  const PlatformTrust partial{{ours.certDer()}, {}, {}, {}, {S::user}};
  const PlatformTrust complete{{ours.certDer()}};
  const PlatformTrust later{{stranger.certDer()}};
  const PlatformTrust answers[] = {failed, partial, complete, later};
  std::size_t reads = 0;
  const SystemTrust system = settingsTrust([&] { return answers[reads++]; });

  auto first = clientContext(system);
  EXPECT_FALSE(first.ok());
  // The failed read is not kept either: the next context reads again and gets the partial answer.
  EXPECT_EQ(first.err.message(), kSystemTrustUnreadableText);

  EXPECT_TRUE(accepts(clientContext(system), oursServer));  // a partial read is used...
  EXPECT_EQ(reads, 2U);
  EXPECT_TRUE(accepts(clientContext(system), oursServer));  // ...and read again next time
  EXPECT_EQ(reads, 3U);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto kept = clientContext(system);
    EXPECT_TRUE(accepts(kept, oursServer));
    // The stranger is still refused, so the answer in use is the complete one and not the one
    // after it.
    EXPECT_FALSE(accepts(kept, strangerServer));
  }
  EXPECT_EQ(reads, 3U);
}

}  // namespace
}  // namespace quorvia::tls
