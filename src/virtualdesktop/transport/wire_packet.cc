#include "virtualdesktop/transport/wire_packet.h"

#include <cstring>
#include <memory>

#include "norla/proto/wire.h"

namespace virtualdesktop::transport {

namespace {

namespace wire = ::norla::proto;

constexpr std::uint8_t kEnvelopeKey = wire::make_key(2, wire::WireType::LengthDelimited);  // Packet.envelope
constexpr std::uint8_t kDataKey = wire::make_key(7, wire::WireType::LengthDelimited);      // Envelope.data

// Writes `n` bytes with `write` into room from `arena`.
template <typename Write>
base::Bytes written(PacketArena& arena, std::size_t n, Write&& write) {
  if (n == 0) return {};
  PacketArena::Slot slot = arena.take(n);
  write(slot.data);
  return base::Bytes::from_shared(std::move(slot.owner), slot.data, n);
}

// The envelope's three number fields, as its encoder writes them: in field
// order, each left out when zero.
std::size_t number_len(std::uint64_t v) { return v == 0 ? 0 : 1 + wire::varint_size(v); }

std::size_t numbers_len(const tv1::Envelope& e) {
  return number_len(e.channel_id) + number_len(e.sequence) + number_len(e.origin_epoch);
}

std::uint8_t* write_number(std::uint8_t* p, std::uint32_t field, std::uint64_t v) {
  if (v == 0) return p;
  *p++ = static_cast<std::uint8_t>(wire::make_key(field, wire::WireType::Varint));
  return wire::write_varint(p, v);
}

std::uint8_t* write_numbers(std::uint8_t* p, const tv1::Envelope& e) {
  p = write_number(p, 1, e.channel_id);
  p = write_number(p, 2, e.sequence);
  return write_number(p, 3, e.origin_epoch);
}

}  // namespace

base::Bytes WirePacket::flatten() const {
  if (payload.empty()) return head;
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(size());
  if (!head.empty()) std::memcpy(buffer.get(), head.data(), head.size());
  std::memcpy(buffer.get() + head.size(), payload.data(), payload.size());
  return base::Bytes::from_shared(buffer, buffer.get(), size());
}

PacketArena::Slot PacketArena::take(std::size_t n) {
  // Written in place: no zero fill before the encoding overwrites it.
  if (n > kLargestShared) {
    auto own = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::uint8_t* data = own.get();
    return Slot{std::move(own), data};
  }
  if (kBlockSize - used_ < n) {
    block_ = std::make_shared_for_overwrite<std::uint8_t[]>(kBlockSize);
    used_ = 0;
  }
  std::uint8_t* data = block_.get() + used_;
  used_ += n;
  return Slot{block_, data};
}

WirePacket encode_envelope_packet(tv1::Envelope& envelope, PacketArena& arena) {
  auto* data = std::get_if<base::Bytes>(&envelope.body);
  if (!data || data->empty()) {
    const std::size_t envelope_len = envelope.encoded_len();
    const std::size_t n = 1 + wire::varint_size(envelope_len) + envelope_len;
    return WirePacket{written(arena, n,
                              [&](std::uint8_t* p) {
                                *p++ = kEnvelopeKey;
                                p = wire::write_varint(p, envelope_len);
                                envelope.encode_raw(p);
                              }),
                      {}};
  }
  // The body is the envelope's last field, so the packet ends with the data
  // bytes: the head is everything up to them.
  const std::size_t fields_len = numbers_len(envelope);
  const std::size_t envelope_len = fields_len + 1 + wire::varint_size(data->size()) + data->size();
  const std::size_t n = 1 + wire::varint_size(envelope_len) + fields_len + 1 + wire::varint_size(data->size());
  return WirePacket{written(arena, n,
                            [&](std::uint8_t* p) {
                              *p++ = kEnvelopeKey;
                              p = wire::write_varint(p, envelope_len);
                              p = write_numbers(p, envelope);
                              *p++ = kDataKey;
                              wire::write_varint(p, data->size());
                            }),
                    std::move(*data)};
}

WirePacket encode_wire_packet(const tv1::Packet& packet, PacketArena& arena) {
  if (const auto* envelope = std::get_if<tv1::Envelope>(&packet.packet)) {
    tv1::Envelope copy = *envelope;  // shares the data bytes
    return encode_envelope_packet(copy, arena);
  }
  return WirePacket{written(arena, packet.encoded_len(), [&](std::uint8_t* p) { packet.encode_raw(p); }), {}};
}

}  // namespace virtualdesktop::transport
