#pragma once

// The trust store of the TLS clients (management client and pool session), and the client
// side of each of their connections, set up in one place so that both verify alike.
//
// Where trust comes from: SSL_CERT_FILE, when set and not empty, replaces the system store (the
// tests and the development stack trust their own authority that way, and nothing else). Without
// it, Linux takes OpenSSL's default verify paths (its certificate file and folder, SSL_CERT_DIR
// included); macOS takes the certificates the Security framework trusts for TLS servers and
// refuses the ones it distrusts, because OpenSSL's own folder there is empty or belongs to some
// package manager. The Keychain is read once per process once a read has succeeded in full. A
// store without a single certificate is refused with a German error, which both clients report
// as the failure of the connection they were about to make.

#include <openssl/types.h>

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quorvia::tls {

inline constexpr const char* kCertFileText = "SSL_CERT_FILE enthält keine lesbaren Zertifikate";
inline constexpr const char* kNoSystemTrustText =
    "Keine vertrauenswürdigen Zertifikate im Zertifikatsspeicher des Systems";
inline constexpr const char* kSystemTrustUnreadableText =
    "Zertifikatsspeicher des Systems nicht lesbar";

// A certificate in DER form.
using Der = std::vector<unsigned char>;

// Puts what the system trusts for TLS servers into an empty store, or says why it cannot.
using SystemTrust = std::function<Error(X509_STORE*)>;

// This platform's system store (see the top of this file).
SystemTrust platformTrust();

// A context for TLS clients: TLS 1.2 or later, the server's certificate verified against
// SSL_CERT_FILE when that is set, against `system` otherwise. Each call reads SSL_CERT_FILE
// afresh; the contexts share nothing.
Result<std::shared_ptr<asio::ssl::context>> clientContext(
    const SystemTrust& system = platformTrust());

// Prepares one connection of a client context for `host`, a DNS name or an IP address: the
// certificate must be issued for exactly that name or address, and names (never addresses) go
// out as SNI. False when OpenSSL refuses a setting; the connection must then not go ahead.
bool expectServer(SSL* ssl, const std::string& host);

// Adds the certificates to the store, skipping any that do not parse. Refuses with
// kNoSystemTrustText when not one of them could be added.
Error addCertificates(X509_STORE* store, const std::vector<Der>& certificates);

// Trust settings as macOS keeps them, reduced to what decides whether a certificate anchors
// TLS server authentication or is refused in a chain. Only the Security framework fills them
// in; the rules that turn them into a store are here so that they run in the tests on every
// platform.
enum class SettingResult : int {  // the values of SecTrustSettingsResult
  invalid = 0,
  trustRoot = 1,    // an anchor; only a self-signed certificate can be one
  trustAsRoot = 2,  // an anchor, whether self-signed or not
  deny = 3,
  unspecified = 4,
};

// The policy a usage constraint is for.
enum class ConstraintPolicy {
  tlsServer,   // TLS server authentication, also when the constraint names no policy
  other,       // some other policy
  unreadable,  // named, but not readable as a policy
};

// One usage constraint of a certificate's trust settings.
struct UsageConstraint {
  ConstraintPolicy policy = ConstraintPolicy::tlsServer;
  bool narrowed = false;  // applies only to one application, host name or key usage
  SettingResult result = SettingResult::trustRoot;  // the documented default when absent
};

// A certificate and its trust settings in one domain; no constraints at all means trusted as
// a root for every use.
struct CertificateSettings {
  Der certificate;
  std::vector<UsageConstraint> constraints;
};

// What the Security framework is asked, each on its own.
enum class TrustSource { anchors, user, admin, system };

// Every member has its initialiser so that a table may name only the first few.
struct PlatformTrust {
  std::vector<Der> anchors = {};  // the system's root certificates
  // The trust settings domains, in the order in which they decide.
  std::vector<CertificateSettings> user = {}, admin = {}, system = {};
  // The sources whose read failed; each counts as one that holds nothing (see serverTrust).
  std::set<TrustSource> unreadable = {};
};

// What a store made from the platform's trust holds: the anchors, and the certificates that
// are refused wherever they appear in a chain, not only as its anchor.
struct ServerTrust {
  std::vector<Der> anchors;
  std::set<Der> denied;
};

// The system's roots and whatever a domain trusts, less whatever a domain denies; what is
// denied is also refused inside a chain. For each certificate the first domain with a verdict
// decides (user, then admin, then system); within a domain the first constraint that applies
// to TLS servers does. A distrust narrowed to one application or host still counts, since one
// flat store cannot trust it for the rest only; a distrust whose policy cannot be read counts
// too, a trust of that kind does not. "Trust root" makes an anchor of a self-signed
// certificate only, "trust as root" of any.
//
// A source that cannot be read holds nothing: the roots and the other domains still decide,
// so that one broken domain does not cut the connector off from every server. A distrust kept
// only in that domain is then not seen, and nothing it trusts is added. Only when not one
// source could be read is the answer kSystemTrustUnreadableText.
Result<ServerTrust> serverTrust(const PlatformTrust& trust);

// Fills an empty store: the anchors (each an anchor whether self-signed or not, so the store
// verifies with X509_V_FLAG_PARTIAL_CHAIN), and a verify callback that refuses any chain that
// holds a denied certificate. Refuses with kNoSystemTrustText when not one anchor could be
// added. The callback is the store's own: a verify callback set on the context or on one
// connection would replace it, so clientContext sets none.
Error addServerTrust(X509_STORE* store, const ServerTrust& trust);

// A system store made from the trust settings that `read` hands out. A read without an
// unreadable source is kept for every later call of the returned function; a read that missed
// a source is used for that one store, and the next call reads again. Safe to call from
// several threads; they read one at a time.
SystemTrust settingsTrust(std::function<PlatformTrust()> read);

#if defined(__APPLE__)
// Reads the anchors and the user, admin and system trust settings from the Security framework
// (trust_store_darwin.cpp, the one file here that calls it).
PlatformTrust readPlatformTrust();
#endif

}  // namespace quorvia::tls
