#include "internal/base/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace quorvia::tls {
namespace {

namespace ssl = asio::ssl;

constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

std::size_t certificatesIn(X509_STORE* store) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// SSL_CERT_FILE, when it names something; an empty value counts as unset, as shells write it.
const char* certFile() {
  const char* path = std::getenv(X509_get_default_cert_file_env());
  return path != nullptr && *path != '\0' ? path : nullptr;
}

Error loadCertFile(X509_STORE* store, const char* path) {
  // A file OpenSSL cannot read, or one without a certificate, would fail every handshake later
  // with a message about the server; say what is wrong instead.
  if (X509_STORE_load_file(store, path) != 1 || certificatesIn(store) == 0) {
    ERR_clear_error();
    return Error(std::string(kCertFileText) + ": " + path);
  }
  return {};
}

// The store on Linux: OpenSSL's default paths. Left out of Apple builds, where nothing calls it.
#if !defined(__APPLE__)
// OpenSSL looks certificates up in a folder by subject hash: "1a2b3c4d.0" and so on.
bool hashedName(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 8 || name.size() == 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < 8 ? !std::isxdigit(c) : i > 8 && !std::isdigit(c)) return false;
  }
  return true;
}

// Whether one of the folders (separated by ':', as OpenSSL reads SSL_CERT_DIR) holds a
// certificate OpenSSL can find; the folder's certificates are read only when a chain needs one.
bool hashedCertificatesIn(std::string_view folders) {
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const std::filesystem::path dir(folders.substr(0, end));
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), last; !ec && it != last;
         it.increment(ec)) {
      if (hashedName(it->path().filename().native())) return true;
    }
  }
  return false;
}

// OpenSSL's default verify paths, without SSL_CERT_FILE, which the caller has already decided
// against.
Error defaultPaths(X509_STORE* store) {
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const std::string folders = dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir();
  // Either may be missing; only both missing is a failure.
  X509_STORE_load_file(store, X509_get_default_cert_file());
  X509_STORE_load_path(store, folders.c_str());
  ERR_clear_error();
  if (certificatesIn(store) == 0 && !hashedCertificatesIn(folders)) {
    return Error(kNoSystemTrustText);
  }
  return {};
}
#endif

#if defined(__APPLE__)
// The Security framework is asked until one read has succeeded in full; reading every
// domain's trust settings takes a noticeable moment.
Error keychainTrust(X509_STORE* store) {
  static const SystemTrust keychain = settingsTrust(readPlatformTrust);
  return keychain(store);
}
#endif

std::unique_ptr<X509, X509Free> parse(const Der& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes mean the blob is something else that happens to start like a certificate.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

Der derOf(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Der der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

bool selfSigned(const Der& der) {
  auto cert = parse(der);
  const bool yes = cert && X509_self_signed(cert.get(), 1) == 1;
  ERR_clear_error();
  return yes;
}

enum class Verdict { none, trust, deny };

Verdict verdictOf(const CertificateSettings& settings) {
  static const std::vector<UsageConstraint> everyUse{UsageConstraint{}};
  std::optional<bool> root;  // parsed only for a "trust root" setting
  for (const auto& c : settings.constraints.empty() ? everyUse : settings.constraints) {
    if (c.policy == ConstraintPolicy::other) continue;
    if (c.result == SettingResult::deny) return Verdict::deny;
    if (c.policy == ConstraintPolicy::unreadable || c.narrowed) continue;
    if (c.result == SettingResult::trustRoot && !root) root = selfSigned(settings.certificate);
    if (c.result == SettingResult::trustAsRoot || (c.result == SettingResult::trustRoot && *root)) {
      return Verdict::trust;
    }
    // Unspecified (not an anchor, not distrusted), invalid settings and "trust root" on a
    // certificate that is not a root leave it open.
  }
  return Verdict::none;
}

// The certificates a store refuses in any chain, kept with the store and freed with it.
using DeniedSet = std::set<Der>;

void freeDenied(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<DeniedSet*>(ptr);
}

int deniedIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, freeDenied);
  return index;
}

// Called for every certificate of a chain that has verified so far; a denied one fails the
// chain wherever it sits, since a distrusted intermediate must not pass under a trusted root.
int refuseDenied(int ok, X509_STORE_CTX* ctx) {
  if (ok != 1) return ok;
  const auto* denied = static_cast<const DeniedSet*>(
      X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(ctx), deniedIndex()));
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (denied == nullptr || cert == nullptr || !denied->contains(derOf(cert))) return ok;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Keeps the first complete read of the platform's trust.
class SettingsCache {
 public:
  explicit SettingsCache(std::function<PlatformTrust()> read) : read_(std::move(read)) {}

  Error fill(X509_STORE* store) {
    std::lock_guard lock(mu_);
    if (kept_) return addServerTrust(store, *kept_);
    const PlatformTrust platform = read_();
    auto trust = serverTrust(platform);
    if (!trust.ok()) return trust.err;
    if (platform.unreadable.empty()) kept_ = std::move(trust.value);
    return addServerTrust(store, kept_ ? *kept_ : trust.value);
  }

 private:
  std::function<PlatformTrust()> read_;
  std::mutex mu_;
  std::optional<ServerTrust> kept_;
};

}  // namespace

SystemTrust platformTrust() {
#if defined(__APPLE__)
  return keychainTrust;
#else
  return defaultPaths;
#endif
}

Result<std::shared_ptr<asio::ssl::context>> clientContext(const SystemTrust& system) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // OpenSSL's own TLS 1.3 suites with AES-128-GCM first: a fifth less work per byte than
  // AES-256-GCM, the default first, and the fastest of the three wherever the processor has AES
  // instructions. A server that goes by the client's order takes it.
  if (SSL_CTX_set_ciphersuites(tls->native_handle(), kCipherSuites) != 1) {
    ERR_clear_error();
    return Error("tls: cipher suites refused");
  }
  tls->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
  const char* file = certFile();
  if (Error err = file != nullptr ? loadCertFile(store, file) : system(store)) return err;
  return tls;
}

bool expectServer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (!notAddress) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SSL_set_tlsext_host_name spelled out: the macro's C cast trips the warnings.
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str())) == 1;
}

Error addCertificates(X509_STORE* store, const std::vector<Der>& certificates) {
  std::size_t added = 0;
  for (const auto& der : certificates) {
    auto cert = parse(der);
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return Error(kNoSystemTrustText);
  return {};
}

Result<ServerTrust> serverTrust(const PlatformTrust& trust) {
  if (trust.unreadable.size() == 4) return Error(kSystemTrustUnreadableText);
  std::map<Der, Verdict> decided;
  for (const auto* domain : {&trust.user, &trust.admin, &trust.system}) {
    for (const auto& settings : *domain) {
      const Verdict v = verdictOf(settings);
      if (v != Verdict::none) decided.try_emplace(settings.certificate, v);
    }
  }
  ServerTrust out;
  std::set<Der> taken;
  auto take = [&](const Der& der) {
    if (!out.denied.contains(der) && taken.insert(der).second) out.anchors.push_back(der);
  };
  for (const auto& [der, verdict] : decided) {
    if (verdict == Verdict::deny) out.denied.insert(der);
  }
  for (const auto& der : trust.anchors) take(der);
  for (const auto& [der, verdict] : decided) {
    if (verdict == Verdict::trust) take(der);
  }
  return out;
}

Error addServerTrust(X509_STORE* store, const ServerTrust& trust) {
  if (Error err = addCertificates(store, trust.anchors)) return err;
  // "Trust as root" makes an anchor of a certificate that has an issuer above it.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  if (trust.denied.empty()) return {};
  // Without its deny check the store would trust what the system refuses: no store then.
  const int index = deniedIndex();
  auto* before =
      index < 0 ? nullptr : static_cast<DeniedSet*>(X509_STORE_get_ex_data(store, index));
  auto denied = std::make_unique<DeniedSet>(trust.denied);
  if (index < 0 || X509_STORE_set_ex_data(store, index, denied.get()) != 1) {
    ERR_clear_error();
    return Error(kSystemTrustUnreadableText);
  }
  denied.release();  // the store owns it now and frees it in freeDenied
  delete before;
  X509_STORE_set_verify_cb(store, refuseDenied);
  return {};
}

SystemTrust settingsTrust(std::function<PlatformTrust()> read) {
  auto cache = std::make_shared<SettingsCache>(std::move(read));
  return [cache](X509_STORE* store) { return cache->fill(store); };
}

}  // namespace quorvia::tls
