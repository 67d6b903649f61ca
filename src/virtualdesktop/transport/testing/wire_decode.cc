#include "virtualdesktop/transport/testing/wire_decode.h"

#include <optional>

#include "norla/proto/wire.h"
#include "virtualdesktop/transport/framing.h"

namespace virtualdesktop::transport::testing {

namespace {

namespace wire = ::norla::proto;

constexpr std::uint8_t kEnvelopeKey = wire::make_key(2, wire::WireType::LengthDelimited);  // Packet.envelope
constexpr std::uint8_t kDataKey = wire::make_key(7, wire::WireType::LengthDelimited);      // Envelope.data

// The packet when the head is one envelope that runs to the end of the
// payload, made of the envelope's numbers and then a data field of exactly
// the payload, as the encoder writes a data envelope. Anything else is left
// to the decoder of whole packets.
std::optional<tv1::Packet> decode_data_envelope(WirePacket& w) {
  const std::span<const std::uint8_t> head = w.head.span();
  if (head.empty() || head[0] != kEnvelopeKey) return std::nullopt;
  const VarintRead envelope_len = read_varint(head.subspan(1));
  if (envelope_len.status != VarintRead::Status::ok) return std::nullopt;
  std::size_t at = 1 + envelope_len.length;
  if (envelope_len.value != head.size() - at + w.payload.size()) return std::nullopt;
  tv1::Envelope envelope;
  while (at < head.size()) {
    const std::uint8_t key = head[at++];
    const VarintRead v = read_varint(head.subspan(at));
    if (v.status != VarintRead::Status::ok) return std::nullopt;
    at += v.length;
    switch (key) {
      case wire::make_key(1, wire::WireType::Varint):
        envelope.channel_id = v.value;
        break;
      case wire::make_key(2, wire::WireType::Varint):
        envelope.sequence = v.value;
        break;
      case wire::make_key(3, wire::WireType::Varint):
        envelope.origin_epoch = v.value;
        break;
      case kDataKey:
        // The data field's length ends the head and announces the payload.
        if (at != head.size() || v.value != w.payload.size()) return std::nullopt;
        envelope.set_data(std::move(w.payload));
        break;
      default:
        return std::nullopt;
    }
  }
  if (envelope.body_case() != tv1::Envelope::BodyCase::kData) return std::nullopt;
  tv1::Packet packet;
  packet.set_envelope(std::move(envelope));
  return packet;
}

}  // namespace

base::Result<tv1::Packet, norla::proto::DecodeError> decode_wire_packet(WirePacket packet) {
  if (packet.payload.empty()) return tv1::Packet::decode(packet.head);
  if (auto decoded = decode_data_envelope(packet)) return std::move(*decoded);
  return tv1::Packet::decode(packet.flatten());
}

}  // namespace virtualdesktop::transport::testing
