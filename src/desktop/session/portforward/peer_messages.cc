#include "desktop/session/portforward/peer_messages.h"

#include "norla/proto/portforward/forward_calls.h"

namespace desktop::session {

TcpPiece read_tcp_piece(const base::Bytes& frame) {
  auto message = pfv1::TcpMessage::decode(frame);
  if (!message) return TcpInvalid{};
  if (auto* data = message->data()) {
    if (data->size() > norla::proto::portforward::kMaxTcpRead) return TcpInvalid{};
    return std::move(*data);
  }
  if (message->message_case() == pfv1::TcpMessage::MessageCase::kEnd) return TcpEnd{};
  return TcpInvalid{};
}

std::optional<base::Bytes> read_udp_packet(const base::Bytes& datagram) {
  auto packet = pfv1::UdpPacket::decode(datagram);
  if (!packet || packet->data.size() > norla::proto::portforward::kMaxUdpDatagram) return std::nullopt;
  return std::move(packet->data);
}

std::optional<std::uint64_t> read_open_forward_id(const base::Bytes& frame, bool tcp) {
  if (tcp) {
    auto open = pfv1::TcpOpen::decode(frame);
    if (!open) return std::nullopt;
    return open->forward_id;
  }
  auto open = pfv1::UdpOpen::decode(frame);
  if (!open) return std::nullopt;
  return open->forward_id;
}

}  // namespace desktop::session
