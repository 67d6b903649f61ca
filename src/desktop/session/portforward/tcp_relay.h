#pragma once

// Forwarded TCP connections, one "marquen.norla.portforward.v1.tcp" channel
// each: the relay between a socket and its channel, and the listener of a
// local forward with the task of each connection it accepts.

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "desktop/session/portforward/forward_state.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// How long an accepted connection waits for its channel to be confirmed.
inline constexpr auto kTcpOpenLimit = std::chrono::seconds(60);

// Copies both ways until both directions ended or the forward stopped, then
// closes the channel: 1 when both ended cleanly, 2 otherwise. Credit for what
// the peer sent goes back only once it reached the socket, so a slow local
// reader throttles the remote sender.
base::Task<void> relay_tcp(virtualdesktop::transport::Channel channel, boost::asio::ip::tcp::socket socket,
                           ForwardStopReceiver stop);

// The accept loop of a local TCP forward; each connection runs as a task of
// its own. Ends with the forward or on an accept error.
base::Task<void> run_tcp_listener(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<PortForwardShared> shared,
                                  std::uint64_t forward_id, ForwardStopReceiver stop);

// Opens the connection's channel, announces it with TcpOpen and relays once
// the peer confirmed it.
base::Task<void> forward_local_tcp_connection(std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                              std::uint64_t forward_id, boost::asio::ip::tcp::socket socket,
                                              boost::asio::ip::tcp::endpoint peer, ForwardStopReceiver stop);

}  // namespace desktop::session
