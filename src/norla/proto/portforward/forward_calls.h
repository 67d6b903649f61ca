#pragma once

// The client's calls of the port forwarding service and the size rules of
// the forwarded traffic.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "marquen/norla/portforward/v1/portforward.pb.h"

namespace norla::proto::portforward {

namespace pb = ::marquen::norla::portforward::v1;
using Status = ::google::rpc::norla_pb::Status;

inline constexpr std::string_view kControlChannelType = "marquen.norla.portforward.v1";
inline constexpr std::string_view kServiceChannelType =
    "marquen.norla.portforward.v1.PortForwardService";
inline constexpr std::string_view kTcpChannelType = "marquen.norla.portforward.v1.tcp";
inline constexpr std::string_view kUdpChannelType = "marquen.norla.portforward.v1.udp";
inline constexpr std::string_view kCreateForwardPath =
    "/marquen.norla.portforward.v1.PortForwardService/CreateForward";
inline constexpr std::string_view kDeleteForwardPath =
    "/marquen.norla.portforward.v1.PortForwardService/DeleteForward";
inline constexpr std::string_view kReportListenerReadyPath =
    "/marquen.norla.portforward.v1.PortForwardService/ReportListenerReady";

// The most this client reads from a forwarded TCP socket at a time.
inline constexpr std::size_t kMaxTcpRead = 65536;
// Larger datagrams reaching this client's UDP listener are not forwarded.
inline constexpr std::size_t kMaxUdpDatagram = 1096;

inline constexpr std::string_view kNoForwardText = "the session answered without a forward";
inline constexpr std::int32_t kNoForwardCode = 13;
inline constexpr std::string_view kCouldNotListenPrefix = "this end could not listen: ";

constexpr bool udp_datagram_forwardable(std::size_t size) { return size <= kMaxUdpDatagram; }

pb::CreateForwardRequest create_forward_request(pb::ForwardSpec spec);
pb::DeleteForwardRequest delete_forward_request(std::uint64_t forward_id);

// The report of a local listener that bound `bound`.
pb::ReportListenerReadyRequest listener_ready_request(std::uint64_t forward_id,
                                                      pb::Endpoint bound);
// The report of a local listener that could not bind; `code` is chosen from
// the system error, `error_text` is that error's text.
pb::ReportListenerReadyRequest listener_failed_request(std::uint64_t forward_id,
                                                       std::int32_t code,
                                                       std::string_view error_text);

// The created forward, or the failure a response without one counts as.
base::Result<pb::Forward, Status> created_forward(pb::CreateForwardResponse response);

}  // namespace norla::proto::portforward
