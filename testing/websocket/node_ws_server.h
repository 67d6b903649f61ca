#pragma once

#include "testing/node/node_tls_server.h"

namespace norla_testing {

// testing/websocket/ws_server.js under node, for the lifetime of the object.
// Each further line it prints is the request path, a blank and one text frame
// it received (`next_line`).
class NodeWebSocketServer : public NodeTlsServer {
 public:
  explicit NodeWebSocketServer(const IssuedCertificate& certificate)
      : NodeTlsServer("websocket/ws_server.js", "the websocket server", certificate) {}
};

}  // namespace norla_testing
