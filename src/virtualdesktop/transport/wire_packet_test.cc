#include "virtualdesktop/transport/wire_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "virtualdesktop/transport/testing/stock_environment.h"
#include "virtualdesktop/transport/testing/wire_decode.h"

namespace virtualdesktop::transport {
namespace {

using testing::decode_wire_packet;

base::Bytes filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return base::Bytes::from_vector(std::move(v));
}

tv1::Packet data_packet(std::uint64_t id, std::uint64_t seq, std::uint64_t origin, base::Bytes data) {
  tv1::Envelope e;
  e.channel_id = id;
  e.sequence = seq;
  e.origin_epoch = origin;
  e.set_data(std::move(data));
  tv1::Packet p;
  p.set_envelope(std::move(e));
  return p;
}

// Every kind of packet the lane tasks send, with numbers and data lengths
// around the varint boundaries.
std::vector<tv1::Packet> packets() {
  std::vector<tv1::Packet> out;
  for (std::uint64_t id : {1ull, 127ull, 128ull, 1ull << 40}) {
    for (std::size_t n : {1, 127, 128, 16256}) out.push_back(data_packet(id, id + 1, 3, filled(n)));
  }
  // Numbers too long for the head to be held in the packet itself.
  out.push_back(data_packet(1ull << 62, (1ull << 62) + 1, 1ull << 40, filled(16256)));
  out.push_back(data_packet(0, 0, 0, filled(5)));  // numbers at their defaults are left out
  out.push_back(data_packet(9, 1, 1, {}));          // empty data still has its field
  // Around the bounds of the short head a bulk chunk mostly has: a sequence
  // of one to three bytes, an epoch and a channel just past one byte, no
  // sequence at all, a one-byte data length.
  for (std::uint64_t seq : {0ull, 1ull, 127ull, 128ull, 1ull << 20}) {
    out.push_back(data_packet(5, seq, 127, filled(16256)));
    out.push_back(data_packet(5, seq, 128, filled(300)));
    out.push_back(data_packet(0, seq, 1, filled(128)));
    out.push_back(data_packet(5, seq, 1, filled(127)));
  }
  tv1::Envelope credit;
  credit.channel_id = 5;
  credit.sequence = 2;
  credit.origin_epoch = 1;
  credit.set_credit(1 << 20);
  out.emplace_back().set_envelope(credit);
  tv1::Envelope open;
  open.channel_id = 3;
  open.sequence = 1;
  open.set_open().channel_type = "marquen.norla.session.v1";
  out.emplace_back().set_envelope(open);
  tv1::Checkpoint receipt;
  receipt.epoch = 2;
  receipt.instance_id = filled(16);
  receipt.cursors.push_back({3, 9});
  out.emplace_back().set_checkpoint(receipt);
  tv1::Datagram datagram;
  datagram.channel_id = 7;
  datagram.data = filled(100);
  out.emplace_back().set_datagram(datagram);
  tv1::Checkpoint large;  // more than the arena shares out of its blocks
  large.epoch = 1;
  large.instance_id = filled(16);
  for (std::uint64_t id = 1; id <= 200; ++id) large.cursors.push_back({id * 2, id});
  out.emplace_back().set_checkpoint(large);
  return out;
}

TEST(WirePacket, HeadAndPayloadAreExactlyThePacketsEncoding) {
  // Encoded first and checked after, enough of them to fill several of the
  // arena's blocks: no packet overwrites another.
  const std::vector<tv1::Packet> all = packets();
  PacketArena arena;
  std::vector<WirePacket> wires;
  for (int round = 0; round < 200; ++round) {
    for (const auto& packet : all) wires.push_back(encode_wire_packet(packet, arena));
  }
  for (std::size_t i = 0; i < wires.size(); ++i) {
    const tv1::Packet& packet = all[i % all.size()];
    const WirePacket& wire = wires[i];
    const base::Bytes whole = packet.encode();
    EXPECT_EQ(wire.size(), whole.size()) << packet.debug_text();
    EXPECT_EQ(wire.flatten(), whole) << packet.debug_text();
    if (i < all.size()) testing::stock_check().check(wire.flatten());

    const auto* envelope = packet.envelope();
    const base::Bytes* data = envelope ? envelope->data() : nullptr;
    if (data) {
      EXPECT_EQ(data_envelope_len(envelope->channel_id, envelope->sequence, envelope->origin_epoch, data->size()),
                envelope->encoded_len())
          << packet.debug_text();
    }
    if (data && !data->empty()) {
      // The data is not copied: the payload is the envelope's own bytes.
      EXPECT_EQ(wire.payload.data(), data->data());
      EXPECT_EQ(wire.payload.size(), data->size());
    } else {
      EXPECT_TRUE(wire.payload.empty()) << packet.debug_text();
    }
  }
  EXPECT_TRUE(testing::stock_check().failures().empty());
}

TEST(WirePacket, ARunOfDataEnvelopesEncodesAsEachOfItsEnvelopes) {
  // Runs whose sequences and lengths cross varint boundaries, a last chunk
  // shorter than the others among them.
  struct Case {
    std::uint64_t id, first_sequence, origin_epoch;
    std::size_t size, chunk;
  } cases[] = {
      {3, 1, 1, 16256 * 4, 16256},
      {3, 120, 1, 16256 * 3 + 5, 16256},
      {128, 16380, 2, 1000, 300},
      {1ull << 40, 1, 1ull << 33, 1, 16256},
      {5, 7, 1, 16256, 16256},
  };
  for (const auto& c : cases) {
    const DataRun run{c.id, c.first_sequence, c.origin_epoch, filled(c.size), c.chunk};
    PacketArena arena;
    std::vector<WirePacket> wires;
    encode_data_run(run, arena, wires);
    ASSERT_EQ(wires.size(), (c.size + c.chunk - 1) / c.chunk) << c.first_sequence;
    for (std::size_t i = 0; i < wires.size(); ++i) {
      const base::Bytes data = run.data.slice(i * c.chunk, c.chunk);
      const tv1::Packet packet = data_packet(c.id, c.first_sequence + i, c.origin_epoch, data);
      EXPECT_EQ(wires[i].flatten(), packet.encode()) << c.first_sequence << " " << i;
      // The data is not copied.
      EXPECT_EQ(wires[i].payload.data(), data.data()) << c.first_sequence << " " << i;
    }
  }
}

TEST(WirePacket, APacketInPartsDecodesAsTheWholeDoes) {
  PacketArena arena;
  for (const auto& packet : packets()) {
    const WirePacket wire = encode_wire_packet(packet, arena);
    auto decoded = decode_wire_packet(wire);
    ASSERT_TRUE(decoded) << packet.debug_text();
    EXPECT_EQ(*decoded, packet);
    if (!wire.payload.empty()) EXPECT_EQ(decoded->envelope()->data()->data(), wire.payload.data());

    // Cut anywhere else, the parts read as the whole buffer does.
    const base::Bytes whole = wire.flatten();
    for (std::size_t cut : {std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
      auto parts = decode_wire_packet(WirePacket{whole.slice(0, cut), whole.slice_from(cut)});
      ASSERT_TRUE(parts) << packet.debug_text() << " cut at " << cut;
      EXPECT_EQ(*parts, packet);
    }
  }
}

TEST(WirePacket, APacketInOneBufferDecodesAsTheGeneratedDecoderDoes) {
  for (const auto& packet : packets()) {
    const base::Bytes whole = packet.encode();
    tv1::Packet decoded;
    ASSERT_TRUE(decode_packet(whole, decoded)) << packet.debug_text();
    EXPECT_EQ(decoded, packet);
    const auto* envelope = decoded.envelope();
    if (envelope && envelope->data() && !envelope->data()->empty()) {
      // The data is a slice of the message, its last bytes.
      EXPECT_EQ(envelope->data()->data() + envelope->data()->size(), whole.data() + whole.size());
    }
  }
  // Shapes around the layout the encoder writes, byte by byte.
  using V = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    V bytes;
  } cases[] = {
      {"as the encoder writes it", {0x12, 10, 0x08, 5, 0x10, 2, 0x18, 1, 0x3a, 2, 'a', 'b'}},
      {"empty data", {0x12, 4, 0x08, 5, 0x3a, 0}},
      {"data before the numbers", {0x12, 6, 0x3a, 2, 'a', 'b', 0x08, 5}},
      {"a number given twice", {0x12, 8, 0x08, 5, 0x08, 6, 0x3a, 2, 'a', 'b'}},
      {"an overlong number", {0x12, 7, 0x08, 0x85, 0x00, 0x3a, 2, 'a', 'b'}},
      {"a tenth number byte above one",
       {0x12, 14, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x3a, 1, 'a'}},
      {"a byte after the data", {0x12, 7, 0x08, 5, 0x3a, 2, 'a', 'b', 0}},
      {"a field after the envelope", {0x12, 6, 0x08, 5, 0x3a, 2, 'a', 'b', 0x12, 0}},
      {"data longer than the packet", {0x12, 6, 0x08, 5, 0x3a, 4, 'a', 'b'}},
      {"an envelope longer than the packet", {0x12, 9, 0x08, 5, 0x3a, 2, 'a', 'b'}},
      {"an unknown envelope field", {0x12, 8, 0x08, 5, 0x78, 1, 0x3a, 2, 'a', 'b'}},
      {"a credit envelope", {0x12, 4, 0x08, 5, 0x40, 9}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    const base::Bytes message = base::Bytes::copy_from(std::span<const std::uint8_t>(c.bytes));
    tv1::Packet decoded;
    auto r = decode_packet(message, decoded);
    auto generated = tv1::Packet::decode(message);
    ASSERT_EQ(r.has_value(), generated.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(decoded, *generated) << c.what;
    } else {
      EXPECT_EQ(r.error(), generated.error()) << c.what;
    }
  }
}

TEST(WirePacket, PartsThatAreNoPacketFailAsTheWholeBufferDoes) {
  PacketArena arena;
  const WirePacket wire = encode_wire_packet(data_packet(5, 2, 1, filled(300)), arena);
  const base::Bytes head = base::Bytes::copy_from(wire.head_bytes());
  struct Case {
    const char* what;
    WirePacket parts;
  } cases[] = {
      {"payload longer than announced", {head, filled(301)}},
      {"payload shorter than announced", {head, filled(299)}},
      {"head cut inside the numbers", {head.slice(0, 3), wire.payload}},
      {"no head", {{}, wire.payload}},
  };
  for (const auto& c : cases) {
    auto parts = decode_wire_packet(c.parts);
    auto whole = tv1::Packet::decode(c.parts.flatten());
    ASSERT_EQ(parts.has_value(), whole.has_value()) << c.what;
    if (parts) {
      EXPECT_EQ(*parts, *whole) << c.what;
    } else {
      EXPECT_EQ(parts.error(), whole.error()) << c.what;
    }
  }
}

}  // namespace
}  // namespace virtualdesktop::transport
