#pragma once

// The trust store of the TLS clients (management client and pool session), and the client
// side of each of their connections, set up in one place so that both verify alike.
//
// Where trust comes from: SSL_CERT_FILE, when set and not empty, replaces the system store (the
// tests and the development stack trust their own authority that way, and nothing else). Without
// it, Linux takes OpenSSL's default verify paths (its certificate file and folder, SSL_CERT_DIR
// included); macOS takes the certificates the Security framework trusts for TLS servers, read
// once per process, because OpenSSL's own folder there is empty or belongs to some package
// manager. A store without a single certificate is refused with a German error, which both
// clients report as the failure of the connection they were about to make.

#include <openssl/types.h>

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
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
// TLS server authentication. Only the Security framework fills them in; the rules that turn
// them into anchors are here so that they run in the tests on every platform.
enum class SettingResult : int {  // the values of SecTrustSettingsResult
  invalid = 0,
  trustRoot = 1,
  trustAsRoot = 2,
  deny = 3,
  unspecified = 4,
};

// One usage constraint of a certificate's trust settings.
struct UsageConstraint {
  bool otherPolicy = false;  // applies to a policy other than TLS server authentication
  bool narrowed = false;     // applies only to one application, host name or key usage
  SettingResult result = SettingResult::trustRoot;  // the documented default when absent
};

// A certificate and its trust settings in one domain; no constraints at all means trusted as
// a root for every use.
struct CertificateSettings {
  Der certificate;
  std::vector<UsageConstraint> constraints;
};

struct PlatformTrust {
  std::vector<Der> anchors;  // the system's root certificates
  // The trust settings domains, in the order in which they decide.
  std::vector<CertificateSettings> user, admin, system;
};

// The certificates that anchor TLS server authentication: the system's roots and whatever a
// domain trusts, less whatever a domain denies. For each certificate the first domain with a
// verdict decides (user, then admin, then system); within a domain the first constraint that
// applies to TLS servers does. A distrust narrowed to one application or host still removes
// the certificate, since one flat store cannot trust it for the rest only.
std::vector<Der> serverAnchors(const PlatformTrust& trust);

#if defined(__APPLE__)
// Reads the anchors and the user, admin and system trust settings from the Security framework
// (trust_store_darwin.cpp, the one file here that calls it).
Result<PlatformTrust> readPlatformTrust();
#endif

}  // namespace quorvia::tls
