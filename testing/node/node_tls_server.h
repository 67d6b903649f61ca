#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/tls/test_certificates.h"

namespace norla_testing {

// Runs a node script of testing/ with a certificate and key for the lifetime
// of the object (the script also ends when its standard input closes). The
// script's first line of output is {"port": N}.
class NodeTlsServer {
 public:
  // `script` is relative to testing/; `what` names the server in errors.
  NodeTlsServer(std::string_view script, std::string_view what, const IssuedCertificate& certificate);
  ~NodeTlsServer();
  NodeTlsServer(const NodeTlsServer&) = delete;
  NodeTlsServer& operator=(const NodeTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The next line the script printed. Blocks; empty once it has gone.
  std::string next_line();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace norla_testing
