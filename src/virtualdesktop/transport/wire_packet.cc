#include "virtualdesktop/transport/wire_packet.h"

#include <cstring>
#include <memory>
#include <optional>
#include <span>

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
inline std::size_t number_len(std::uint64_t v) { return v == 0 ? 0 : 1 + wire::varint_size(v); }

std::uint8_t* write_number(std::uint8_t* p, std::uint32_t field, std::uint64_t v) {
  if (v == 0) return p;
  *p++ = static_cast<std::uint8_t>(wire::make_key(field, wire::WireType::Varint));
  return wire::write_varint(p, v);
}

// Reads a varint at `p` as the generated decoder would take it, for the
// shapes it takes the same way (at most ten bytes, the tenth 0 or 1); false
// for anything else, which that decoder then judges.
bool read_long_number(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10 && p + i < end; ++i) {
    const std::uint8_t b = p[i];
    if (i == 9 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      p += i + 1;
      v = value;
      return true;
    }
  }
  return false;
}

// The same, with the one- and two-byte numbers of a data envelope read inline.
[[gnu::always_inline]] inline bool read_number(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  if (end - p >= 2) {
    if (p[0] < 0x80) {
      v = *p++;
      return true;
    }
    if (p[1] < 0x80) {
      v = static_cast<std::uint64_t>(p[0] & 0x7F) | static_cast<std::uint64_t>(p[1]) << 7;
      p += 2;
      return true;
    }
  }
  return read_long_number(p, end, v);
}

// Reads the number field `key` when it is next at `p`.
[[gnu::always_inline]] inline void read_field(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t key,
                                              std::uint64_t& into) {
  if (p == end || *p != key) return;
  const std::uint8_t* q = p + 1;
  if (read_number(q, end, into)) p = q;
}

// Reads a data envelope packet as the encoder lays it out: the envelope's
// numbers, then its data field running to the end of the packet, of which
// the first `head.size()` bytes are in `head` and `tail` more follow it.
// The offset in `head` where the data starts, or nothing for any other
// shape (left to the generated decoder). `envelope` holds the numbers read.
std::optional<std::size_t> read_data_envelope(std::span<const std::uint8_t> head, std::size_t tail,
                                              tv1::Envelope& envelope) {
  const std::uint8_t* p = head.data();
  const std::uint8_t* const end = p + head.size();
  // What encode_data_run writes for a chunk of a channel and an epoch below
  // 128 with a two-byte data length, the head ending where the data starts:
  // key, envelope length, channel, sequence, epoch, data key, data length.
  // Read at fixed places but for the sequence; anything else goes the long way.
  constexpr std::uint8_t kChannelKey = wire::make_key(1, wire::WireType::Varint);
  constexpr std::uint8_t kSequenceKey = wire::make_key(2, wire::WireType::Varint);
  constexpr std::uint8_t kEpochKey = wire::make_key(3, wire::WireType::Varint);
  if (head.size() >= 12 && p[0] == kEnvelopeKey && p[1] >= 0x80 && p[2] < 0x80 && p[3] == kChannelKey &&
      p[4] < 0x80 && p[5] == kSequenceKey) {
    const std::uint8_t* q = p + 6;
    std::uint64_t sequence = 0;
    const std::uint8_t* const numbers_end = end - 5;
    if (read_number(q, numbers_end, sequence) && q == numbers_end && q[0] == kEpochKey && q[1] < 0x80 &&
        q[2] == kDataKey && q[3] >= 0x80 && q[4] < 0x80) {
      const std::size_t envelope_len = static_cast<std::size_t>(p[1] & 0x7F) | static_cast<std::size_t>(p[2]) << 7;
      const std::size_t data_len = static_cast<std::size_t>(q[3] & 0x7F) | static_cast<std::size_t>(q[4]) << 7;
      if (data_len == tail && envelope_len == head.size() - 3 + tail) {
        envelope.channel_id = p[4];
        envelope.sequence = sequence;
        envelope.origin_epoch = q[1];
        return head.size();
      }
    }
  }
  if (p == end || *p != kEnvelopeKey) return std::nullopt;
  ++p;
  std::uint64_t envelope_len = 0;
  if (!read_number(p, end, envelope_len)) return std::nullopt;
  if (envelope_len != static_cast<std::size_t>(end - p) + tail) return std::nullopt;
  // The numbers in the encoder's order are read straight through; any other
  // shape is left to the loop below.
  read_field(p, end, wire::make_key(1, wire::WireType::Varint), envelope.channel_id);
  read_field(p, end, wire::make_key(2, wire::WireType::Varint), envelope.sequence);
  read_field(p, end, wire::make_key(3, wire::WireType::Varint), envelope.origin_epoch);
  while (p < end) {
    const std::uint8_t key = *p++;
    std::uint64_t v = 0;
    if (!read_number(p, end, v)) return std::nullopt;
    switch (key) {
      case wire::make_key(1, wire::WireType::Varint):
        envelope.channel_id = v;
        break;
      case wire::make_key(2, wire::WireType::Varint):
        envelope.sequence = v;
        break;
      case wire::make_key(3, wire::WireType::Varint):
        envelope.origin_epoch = v;
        break;
      case kDataKey:
        // The data runs exactly to the end of the packet.
        if (v != static_cast<std::size_t>(end - p) + tail) return std::nullopt;
        return static_cast<std::size_t>(p - head.data());
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Bytes WirePacket::flatten() const {
  if (payload.empty() && inline_size == 0) return head;
  const std::span<const std::uint8_t> h = head_bytes();
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(size());
  if (!h.empty()) std::memcpy(buffer.get(), h.data(), h.size());
  if (!payload.empty()) std::memcpy(buffer.get() + h.size(), payload.data(), payload.size());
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

namespace {

// Writes into `packet` (a fresh one) the packet of a data envelope with these
// numbers: its head is everything up to the data bytes (the body is the
// envelope's last field), its payload the data. `fields_len` is what the
// three numbers take.
[[gnu::always_inline]] inline void write_data_packet(WirePacket& packet, std::uint64_t channel_id,
                                                     std::uint64_t sequence, std::uint64_t origin_epoch,
                                                     std::size_t fields_len, base::Bytes&& data, PacketArena& arena) {
  const std::size_t size_len = wire::varint_size(data.size());
  const std::size_t envelope_len = fields_len + 1 + size_len + data.size();
  const std::size_t n = 1 + wire::varint_size(envelope_len) + fields_len + 1 + size_len;
  const auto write = [&](std::uint8_t* p) {
    *p++ = kEnvelopeKey;
    p = wire::write_varint(p, envelope_len);
    p = write_number(p, 1, channel_id);
    p = write_number(p, 2, sequence);
    p = write_number(p, 3, origin_epoch);
    *p++ = kDataKey;
    wire::write_varint(p, data.size());
  };
  if (n <= WirePacket::kInlineHead) {
    write(packet.inline_head.data());
    packet.inline_size = static_cast<std::uint8_t>(n);
  } else {
    packet.head = written(arena, n, write);
  }
  packet.payload = std::move(data);
}

}  // namespace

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
  const std::size_t fields_len =
      number_len(envelope.channel_id) + number_len(envelope.sequence) + number_len(envelope.origin_epoch);
  WirePacket packet;
  write_data_packet(packet, envelope.channel_id, envelope.sequence, envelope.origin_epoch, fields_len,
                    std::move(*data), arena);
  return packet;
}

void encode_data_run(const DataRun& run, PacketArena& arena, std::vector<WirePacket>& out) {
  const std::size_t n = run.count();
  out.reserve(out.size() + n);
  // Only the sequence's length changes along the run.
  const std::size_t same_len = number_len(run.channel_id) + number_len(run.origin_epoch);
  // The heads of the full chunks differ only in the sequence, and in the
  // envelope length that its size changes: what goes before the sequence
  // (packet key, envelope length, channel) is written once per size of it,
  // what follows (origin epoch, data key and length) once, and each head is
  // put together from them. Room of kScratch bytes lets the parts be copied
  // whole, as fixed-size moves.
  constexpr std::size_t kScratch = 32;
  static_assert(kScratch >= WirePacket::kInlineHead);
  std::array<std::uint8_t, kScratch> tail{};
  std::uint8_t* t = write_number(tail.data(), 3, run.origin_epoch);
  *t++ = kDataKey;
  t = wire::write_varint(t, run.chunk);
  const std::size_t tail_len = static_cast<std::size_t>(t - tail.data());
  std::array<std::uint8_t, kScratch> lead{};
  std::size_t lead_len = 0;
  std::size_t lead_for = 0;  // the sequence field length `lead` was written for; 0 before the first
  std::array<std::uint8_t, 3 * kScratch> head;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t sequence = run.first_sequence + i;
    const std::size_t sequence_len = number_len(sequence);
    base::Bytes data = run.data.slice(i * run.chunk, run.chunk);
    WirePacket& packet = out.emplace_back();  // written where it is kept
    if (data.size() == run.chunk && sequence_len != 0) {
      if (sequence_len != lead_for) {
        const std::size_t envelope_len =
            same_len + sequence_len + 1 + wire::varint_size(run.chunk) + run.chunk;
        std::uint8_t* p = lead.data();
        *p++ = kEnvelopeKey;
        p = wire::write_varint(p, envelope_len);
        p = write_number(p, 1, run.channel_id);
        lead_len = static_cast<std::size_t>(p - lead.data());
        lead_for = sequence_len;
      }
      const std::size_t head_len = lead_len + sequence_len + tail_len;
      if (head_len <= WirePacket::kInlineHead) {
        std::memcpy(head.data(), lead.data(), kScratch);
        write_number(head.data() + lead_len, 2, sequence);
        std::memcpy(head.data() + lead_len + sequence_len, tail.data(), kScratch);
        std::memcpy(packet.inline_head.data(), head.data(), WirePacket::kInlineHead);
        packet.inline_size = static_cast<std::uint8_t>(head_len);
        packet.payload = std::move(data);
        continue;
      }
    }
    write_data_packet(packet, run.channel_id, sequence, run.origin_epoch, same_len + sequence_len, std::move(data),
                      arena);
  }
}

WirePacket encode_wire_packet(const tv1::Packet& packet, PacketArena& arena) {
  if (const auto* envelope = std::get_if<tv1::Envelope>(&packet.packet)) {
    tv1::Envelope copy = *envelope;  // shares the data bytes
    return encode_envelope_packet(copy, arena);
  }
  return WirePacket{written(arena, packet.encoded_len(), [&](std::uint8_t* p) { packet.encode_raw(p); }), {}};
}

base::Result<void, norla::proto::DecodeError> decode_packet(const base::Bytes& message, tv1::Packet& out) {
  tv1::Envelope& envelope = out.set_envelope();
  if (auto at = read_data_envelope(message.span(), 0, envelope)) {
    envelope.set_data(message.slice(*at, message.size() - *at));
    return {};
  }
  auto decoded = tv1::Packet::decode(message);
  if (!decoded) return base::make_unexpected(std::move(decoded.error()));
  out = std::move(*decoded);
  return {};
}

base::Result<void, norla::proto::DecodeError> decode_packet(WirePacket&& packet, tv1::Packet& out) {
  if (packet.payload.empty() && packet.inline_size == 0) return decode_packet(packet.head, out);
  tv1::Envelope& envelope = out.set_envelope();
  const std::span<const std::uint8_t> head = packet.head_bytes();
  if (auto at = read_data_envelope(head, packet.payload.size(), envelope); at && *at == head.size()) {
    envelope.set_data(std::move(packet.payload));
    return {};
  }
  // The payload is still whole: only a data field that matched takes it.
  auto decoded = tv1::Packet::decode(packet.flatten());
  if (!decoded) return base::make_unexpected(std::move(decoded.error()));
  out = std::move(*decoded);
  return {};
}

}  // namespace virtualdesktop::transport
