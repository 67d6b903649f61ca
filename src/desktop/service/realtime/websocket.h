#pragma once

#include "desktop/service/realtime/socket.h"
#include "http/connector.h"

namespace desktop_service::realtime {

// How long each of the TLS and websocket handshakes may take; the same as
// the TCP connect limit, so that a peer that stalls a handshake cannot hold
// the task.
inline constexpr std::chrono::seconds kHandshakeLimit{15};

// Opens realtime websockets over TCP (`http::connect_service_host` with the
// connector's address overrides), TLS with the connector's shared client
// configuration, and a plain websocket handshake.
SocketOpener websocket_opener(const http::Connector& connector);

}  // namespace desktop_service::realtime
