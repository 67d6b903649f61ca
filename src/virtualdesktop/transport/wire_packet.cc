#include "virtualdesktop/transport/wire_packet.h"

#include <cstring>
#include <memory>

#include "norla/proto/wire.h"

namespace virtualdesktop::transport {

namespace {

namespace wire = ::norla::proto;

constexpr std::uint8_t kEnvelopeKey = wire::make_key(2, wire::WireType::LengthDelimited);  // Packet.envelope
constexpr std::uint8_t kDataKey = wire::make_key(7, wire::WireType::LengthDelimited);      // Envelope.data

base::Bytes whole(const tv1::Packet& packet) {
  const std::size_t n = packet.encoded_len();
  if (n == 0) return {};
  // Written in place: no zero fill before the encoding overwrites it.
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  packet.encode_raw(buffer.get());
  return base::Bytes::from_shared(buffer, buffer.get(), n);
}

}  // namespace

base::Bytes WirePacket::flatten() const {
  if (payload.empty()) return head;
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(size());
  if (!head.empty()) std::memcpy(buffer.get(), head.data(), head.size());
  std::memcpy(buffer.get() + head.size(), payload.data(), payload.size());
  return base::Bytes::from_shared(buffer, buffer.get(), size());
}

WirePacket encode_wire_packet(const tv1::Packet& packet) {
  const auto* envelope = std::get_if<tv1::Envelope>(&packet.packet);
  const auto* data = envelope ? std::get_if<base::Bytes>(&envelope->body) : nullptr;
  if (!data || data->empty()) return WirePacket{whole(packet), {}};
  // The body is the envelope's last field, so the packet ends with the data
  // bytes: the head is everything up to them.
  const tv1::Envelope fields{envelope->channel_id, envelope->sequence, envelope->origin_epoch, {}};
  const std::size_t fields_len = fields.encoded_len();
  const std::size_t envelope_len = fields_len + 1 + wire::varint_size(data->size()) + data->size();
  const std::size_t n = 1 + wire::varint_size(envelope_len) + fields_len + 1 + wire::varint_size(data->size());
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  std::uint8_t* p = buffer.get();
  *p++ = kEnvelopeKey;
  p = wire::write_varint(p, envelope_len);
  p = fields.encode_raw(p);
  *p++ = kDataKey;
  wire::write_varint(p, data->size());
  return WirePacket{base::Bytes::from_shared(buffer, buffer.get(), n), *data};
}

}  // namespace virtualdesktop::transport
