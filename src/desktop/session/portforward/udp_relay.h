#pragma once

// Forwarded UDP flows, one "marquen.norla.portforward.v1.udp" channel each,
// every datagram one channel datagram: the listener of a local forward that
// sorts datagrams into flows by source address, the task of each such flow,
// and the relay of a flow the machine opened to a connected socket.
//
// A flow ends after kUdpFlowIdleLimit without a datagram either way, and a
// session runs at most kMaxUdpFlows flows of local forwards at once, so that
// a stream of new source ports cannot fill the connection's channel table.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "desktop/session/portforward/forward_state.h"
#include "norla/proto/portforward/forward_calls.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

inline constexpr std::size_t kUdpDatagramLimit = norla::proto::portforward::kMaxUdpDatagram;
// One byte more than the limit, so that a longer datagram fills it and shows.
inline constexpr std::size_t kUdpReceiveBuffer = kUdpDatagramLimit + 1;
inline constexpr std::size_t kUdpFlowQueue = 32;
inline constexpr auto kUdpOpenLimit = std::chrono::seconds(60);
inline constexpr auto kUdpFlowIdleLimit = std::chrono::seconds(120);
inline constexpr std::size_t kMaxUdpFlows = 64;

// The protobuf encoding of a UdpPacket holding a copy of `datagram`.
base::Bytes encode_udp_packet(std::span<const std::uint8_t> datagram);

// The flows of one local forward by source address, shared by its listener
// (which inserts) and its flow tasks (each removes its own entry at its end).
struct UdpFlowTable {
  std::mutex mu;
  std::map<boost::asio::ip::udp::endpoint, base::Sender<base::Bytes>> flows;
};

// Feeds one datagram from `source` to its flow; for a new source, makes the
// flow's queue holding it, counts the flow in `running` and gives the
// queue's receiver, for which the caller starts the flow. Dropped when the
// flow's queue is full or gone, or when kMaxUdpFlows flows run already.
std::optional<base::Receiver<base::Bytes>> route_datagram(UdpFlowTable& table, std::atomic<std::size_t>& running,
                                                          const boost::asio::ip::udp::endpoint& source,
                                                          base::Bytes datagram);

enum class UdpRelayEnd : std::uint8_t { stopped, stream_ended, loop_ended };

// The receive loop of a local UDP forward's socket. Ends with the forward or
// on a receive error; running flows go on by themselves.
base::Task<void> run_udp_listener(boost::asio::ip::udp::socket socket, std::shared_ptr<PortForwardShared> shared,
                                  std::uint64_t forward_id, ForwardStopReceiver stop);

// The relay of a channel the machine opened for a remote forward and the
// socket connected to the forward's target. The caller closes the channel: 2
// after `stopped`, 1 otherwise.
base::Task<UdpRelayEnd> relay_udp_connected(virtualdesktop::transport::Channel& channel,
                                            boost::asio::ip::udp::socket& socket, ForwardStopReceiver stop);

}  // namespace desktop::session
