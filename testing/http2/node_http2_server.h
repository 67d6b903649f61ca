#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testing/tls/test_certificates.h"

namespace norla_testing {

// Runs testing/http2/http2_server.js under node for the lifetime of the
// object (the server also ends when this process goes away).
class NodeHttp2Server {
 public:
  explicit NodeHttp2Server(const IssuedCertificate& certificate);
  ~NodeHttp2Server();
  NodeHttp2Server(const NodeHttp2Server&) = delete;
  NodeHttp2Server& operator=(const NodeHttp2Server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace norla_testing
