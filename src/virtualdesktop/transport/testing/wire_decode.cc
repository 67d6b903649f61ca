#include "virtualdesktop/transport/testing/wire_decode.h"


#include "norla/proto/wire.h"
#include "virtualdesktop/transport/framing.h"

namespace virtualdesktop::transport::testing {

namespace {

namespace wire = ::norla::proto;

constexpr std::uint8_t kEnvelopeKey = wire::make_key(2, wire::WireType::LengthDelimited);  // Packet.envelope
constexpr std::uint8_t kDataKey = wire::make_key(7, wire::WireType::LengthDelimited);      // Envelope.data

// Reads the packet into `out` when the head is one envelope that runs to the
// end of the payload, made of the envelope's numbers and then a data field
// of exactly the payload, as the encoder writes a data envelope; false
// (leaving `out` to be overwritten) for anything else, which is left to the
// decoder of whole packets. Decoded in place: the packet and its envelope
// are not moved on the way out.
bool decode_data_envelope(WirePacket& w, tv1::Packet& out) {
  const std::span<const std::uint8_t> head = w.head.span();
  if (head.empty() || head[0] != kEnvelopeKey) return false;
  const VarintRead envelope_len = read_varint(head.subspan(1));
  if (envelope_len.status != VarintRead::Status::ok) return false;
  std::size_t at = 1 + envelope_len.length;
  if (envelope_len.value != head.size() - at + w.payload.size()) return false;
  tv1::Envelope& envelope = out.set_envelope();
  while (at < head.size()) {
    const std::uint8_t key = head[at++];
    const VarintRead v = read_varint(head.subspan(at));
    if (v.status != VarintRead::Status::ok) return false;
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
        if (at != head.size() || v.value != w.payload.size()) return false;
        envelope.set_data(std::move(w.payload));
        break;
      default:
        return false;
    }
  }
  return envelope.body_case() == tv1::Envelope::BodyCase::kData;
}

}  // namespace

base::Result<tv1::Packet, norla::proto::DecodeError> decode_wire_packet(WirePacket packet) {
  // One result, returned by name, so that the common data envelope is built
  // where the caller keeps it.
  base::Result<tv1::Packet, norla::proto::DecodeError> out;
  if (packet.payload.empty()) {
    out = tv1::Packet::decode(packet.head);
  } else if (!decode_data_envelope(packet, *out)) {
    // The payload is still whole: only a data field that matched takes it.
    out = tv1::Packet::decode(packet.flatten());
  }
  return out;
}

}  // namespace virtualdesktop::transport::testing
