#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace quorvia::testing {

// A certificate and its private key, both PEM.
struct CertifiedKey {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority made at test time (EC P-256, valid from an hour ago for a day), so
// that TLS tests verify real chains without any key material in the repository.
class TestCA {
 public:
  // Authorities of one name share OpenSSL's lookup hash: a test that keeps two apart in a
  // store gives them different names.
  explicit TestCA(const std::string& commonName = "Quorvia Test CA");
  // An intermediate authority, issued by `issuer` instead of signed by itself. The servers it
  // issues for present it after their own certificate, as real servers do.
  TestCA(const std::string& commonName, const TestCA& issuer);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certPem() const { return ca_.certPem; }
  // The CA certificate in DER form, as a platform's certificate store hands it out.
  std::vector<unsigned char> certDer() const;

  // A server certificate signed by this CA for the given DNS names and IP addresses; for an
  // intermediate authority `certPem` holds the chain, the CA's certificate after the leaf.
  CertifiedKey issue(const std::vector<std::string>& dnsNames,
                     const std::vector<std::string>& ipAddresses = {}) const;

  // Writes the CA certificate to a file in a fresh temporary folder and returns its path;
  // the folder is removed with the TestCA.
  const std::string& certFile() const;

  // A TLS server context that presents `leaf`.
  static std::shared_ptr<boost::asio::ssl::context> serverContext(const CertifiedKey& leaf);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  CertifiedKey ca_;
  bool intermediate_ = false;
  mutable std::string dir_;
  mutable std::string file_;
};

// Sets an environment variable, or removes it when `value` is null, for the lifetime of the
// object and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Makes the TLS clients trust exactly the certificates in a CA file (SSL_CERT_FILE) for the
// lifetime of the object.
class ScopedCertFile : public ScopedEnv {
 public:
  explicit ScopedCertFile(const std::string& path) : ScopedEnv("SSL_CERT_FILE", path.c_str()) {}
};

}  // namespace quorvia::testing
