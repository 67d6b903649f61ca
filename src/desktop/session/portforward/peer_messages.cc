#include "desktop/session/portforward/peer_messages.h"

#include <algorithm>

#include "norla/proto/portforward/forward_calls.h"
#include "virtualdesktop/transport/framing.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;

namespace {
constexpr std::size_t kReadRoom = norla::proto::portforward::kMaxTcpRead;
// TcpMessage's data is field 1, length-delimited.
constexpr std::uint8_t kDataKey = (1 << 3) | 2;
// The frame's length, the key and the data's length.
constexpr std::size_t kHeaderRoom = 2 * transport::kMaxVarintLen + 1;

std::shared_ptr<std::uint8_t[]> read_buffer() {
  // Not zeroed: only what a read wrote is ever framed.
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[kHeaderRoom + kReadRoom]);
}
}  // namespace

TcpReadFrames::TcpReadFrames() : buffer_(read_buffer()) {}

std::span<std::uint8_t> TcpReadFrames::space() { return {buffer_.get() + kHeaderRoom, kReadRoom}; }

base::Bytes TcpReadFrames::take_frame(std::size_t n) {
  n = std::min(n, kReadRoom);
  std::uint8_t* data = buffer_.get() + kHeaderRoom;
  if (2 * n < kReadRoom) {
    pfv1::TcpMessage message;
    message.set_data(base::Bytes::from_shared(buffer_, data, n));
    return *transport::encode_frame(message, kHeaderRoom + kReadRoom);
  }
  const std::uint64_t message_length = 1 + transport::varint_size(n) + n;
  std::uint8_t header[kHeaderRoom];
  std::size_t h = transport::put_varint(header, message_length);
  header[h++] = kDataKey;
  h += transport::put_varint(header + h, n);
  std::uint8_t* start = data - h;
  std::copy(header, header + h, start);
  auto frame = base::Bytes::from_shared(std::move(buffer_), start, h + n);
  buffer_ = read_buffer();
  return frame;
}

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
