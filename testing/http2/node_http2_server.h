#pragma once

#include "testing/node/node_tls_server.h"

namespace norla_testing {

// testing/http2/http2_server.js under node, for the lifetime of the object.
class NodeHttp2Server : public NodeTlsServer {
 public:
  explicit NodeHttp2Server(const IssuedCertificate& certificate)
      : NodeTlsServer("http2/http2_server.js", "the HTTP/2 server", certificate) {}
};

}  // namespace norla_testing
