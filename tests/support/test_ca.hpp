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
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certPem() const { return ca_.certPem; }

  // A server certificate signed by this CA for the given DNS names and IP addresses.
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
  mutable std::string dir_;
  mutable std::string file_;
};

// Points OpenSSL's default verify paths (SSL_CERT_FILE) at a CA file for the lifetime of the
// object and restores the previous value afterwards.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path);
  ~ScopedCertFile();
  ScopedCertFile(const ScopedCertFile&) = delete;
  ScopedCertFile& operator=(const ScopedCertFile&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace quorvia::testing
