#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testing/tls/test_certificates.h"

namespace norla_testing {

// Runs testing/websocket/ws_server.js under node for the lifetime of the
// object (the server also ends when this process goes away).
class NodeWebSocketServer {
 public:
  explicit NodeWebSocketServer(const IssuedCertificate& certificate);
  ~NodeWebSocketServer();
  NodeWebSocketServer(const NodeWebSocketServer&) = delete;
  NodeWebSocketServer& operator=(const NodeWebSocketServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The next line the server printed: the request path, a blank and one text
  // frame it received. Blocks; empty once the server has gone.
  std::string next_line();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace norla_testing
