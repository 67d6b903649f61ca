#pragma once

#include <memory>
#include <string>
#include <vector>

namespace norla_testing {

// A certificate and its private key, both as PEM text.
struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A certificate authority made at test time (P-256 keys, SHA-256
// signatures), for loopback servers whose certificates a client is told to
// trust, or not.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& common_name = "marquen test authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given DNS names and IP address literals.
  IssuedCertificate issue_server(const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses = {}) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace norla_testing
