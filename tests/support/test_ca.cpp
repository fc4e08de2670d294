/*
 * Creates short-lived P-256 certificates in memory with OpenSSL: a self-signed root, intermediates
 * signed by another authority, and server leaves. Each one takes the same path: a new key, a basic
 * certificate, the issuer's name, the extensions, and the signature last, because it covers
 * everything set before. PEM text is the form handed out, while the OpenSSL objects stay with the
 * authority for later signing. The end of the file covers a server TLS context and a guard for one
 * environment variable.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorvia::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Test set-up failures end the test binary loudly; there is nothing sensible to continue with.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "cert pem");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds an extension from OpenSSL's configuration syntax, where "critical," in front of the value
// sets the critical flag. The context supplies both certificates because "hash" is computed from
// the subject's public key and "keyid" is taken from the issuer's subject key identifier; the key
// must therefore already be set on the subject.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate without issuer, extensions or signature; the caller adds these.
X509Ptr newCert(EVP_PKEY* key, const std::string& commonName) {
  static std::atomic<long> serial{1};
  X509Ptr cert(X509_new());
  check(cert != nullptr, "x509");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The counter is shared by all authorities in the process, so no two certificates made here
  // carry the same serial; atomic, so parallel callers are fine too.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates small clock differences between the two ends.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCA::TestCA(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key.get(), commonName);
  X509* c = keys_->cert.get();
  // Subject and issuer are the same name, and the certificate is signed with its own key, which
  // makes it a root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates issued later copy this identifier through "keyid", so it must be present before
  // this authority signs others.
  addExtension(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, keys_->key.get(), EVP_sha256()) > 0, "ca sign");
  ca_ = {toPem(c), toPem(keys_->key.get())};
}

// The issuer is used only during construction; no reference to it is kept. The flag makes issue()
// append this certificate to each leaf, so that a client trusting only the issuer can build the
// path.
TestCA::TestCA(const std::string& commonName, const TestCA& issuer)
    : keys_(std::make_unique<Keys>()), intermediate_(true) {
  keys_->key = newKey();
  keys_->cert = newCert(keys_->key.get(), commonName);
  X509* c = keys_->cert.get();
  X509* up = issuer.keys_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(up));
  addExtension(c, up, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, up, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(c, c, NID_subject_key_identifier, "hash");
  addExtension(c, up, NID_authority_key_identifier, "keyid");
  check(X509_sign(c, issuer.keys_->key.get(), EVP_sha256()) > 0, "intermediate sign");
  ca_ = {toPem(c), toPem(keys_->key.get())};
}

TestCA::~TestCA() {
  if (!dir_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

CertifiedKey TestCA::issue(const std::vector<std::string>& dnsNames,
                           const std::vector<std::string>& ipAddresses) const {
  PkeyPtr key = newKey();
  // The common name is the first DNS name, else the first IP address, else "leaf".
  std::string cn = dnsNames.empty() ? (ipAddresses.empty() ? "leaf" : ipAddresses[0]) : dnsNames[0];
  X509Ptr cert = newCert(key.get(), cn);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "leaf sign");
  // The leaf comes first and its issuer after it, the order a certificate chain is loaded in.
  return {toPem(cert.get()) + (intermediate_ ? ca_.certPem : ""), toPem(key.get())};
}

std::vector<unsigned char> TestCA::certDer() const {
  // With a null output, i2d_X509 only reports the encoded length, which sizes the buffer.
  const int n = i2d_X509(keys_->cert.get(), nullptr);
  check(n > 0, "cert der");
  std::vector<unsigned char> der(static_cast<std::size_t>(n));
  // A separate pointer is passed because i2d_X509 moves it past the bytes it writes.
  unsigned char* p = der.data();
  check(i2d_X509(keys_->cert.get(), &p) == n, "cert der");
  return der;
}

// The file is written on the first call and reused afterwards; its directory lasts as long as this
// object.
const std::string& TestCA::certFile() const {
  if (file_.empty()) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvia-ca-XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr, "temp dir");
    dir_ = tmpl;
    file_ = dir_ + "/ca.pem";
    std::ofstream(file_) << ca_.certPem;
  }
  return file_;
}

std::shared_ptr<boost::asio::ssl::context> TestCA::serverContext(const CertifiedKey& leaf) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain(boost::asio::buffer(leaf.certPem));
  ctx->use_private_key(boost::asio::buffer(leaf.keyPem), ssl::context::pem);
  return ctx;
}

// A null value removes the variable for the lifetime of the guard.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    // Kept apart from the old text so that a variable set to an empty string is restored as empty,
    // not removed.
    had_ = true;
    old_ = v;
  }
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace quorvia::testing
