#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "norla/proto/decode_error.h"
#include "norla/proto/wire.h"

namespace virtualdesktop::transport {

namespace tv1 = ::marquen::norla::transport::v1;

// One encoded transport packet on its way to the link: the bytes of its head
// followed by those of `payload`. The payload of a data envelope is the slice
// of the channel's frame that it carries, so a frame's bytes reach the link
// without being copied into a packet buffer; every other packet is all head.
// The few bytes before a data envelope's data are mostly held in the packet
// itself (`inline_head`), with no buffer of their own to share out and let
// go of; otherwise the head is `head`.
struct WirePacket {
  static constexpr std::size_t kInlineHead = 30;

  // The inline head is left unwritten until a head is put there.
  WirePacket() {}
  WirePacket(base::Bytes h, base::Bytes p) : head(std::move(h)), payload(std::move(p)) {}

  base::Bytes head;
  base::Bytes payload;
  std::uint8_t inline_size = 0;  // bytes of inline_head in use; 0 when the head is `head`
  std::array<std::uint8_t, kInlineHead> inline_head;

  std::span<const std::uint8_t> head_bytes() const {
    return inline_size != 0 ? std::span<const std::uint8_t>(inline_head.data(), inline_size) : head.span();
  }
  std::size_t size() const { return head_bytes().size() + payload.size(); }
  // The packet in one buffer: `head` itself when that is all of it, else a
  // copy of both parts, for a link that takes one buffer per message.
  base::Bytes flatten() const;
};

// Storage for encoded packets: small ones are carved out of shared blocks, so
// that most packets cost no allocation of their own; a block is freed once
// every packet in it is gone. Not thread-safe: its owner serializes the
// encodings.
class PacketArena {
 public:
  static constexpr std::size_t kBlockSize = 16 * 1024;
  static constexpr std::size_t kLargestShared = 512;  // larger packets get a buffer of their own

  struct Slot {
    std::shared_ptr<std::uint8_t[]> owner;
    std::uint8_t* data;
  };
  // Room for `n` bytes, to be written before the slot is shared.
  Slot take(std::size_t n);

 private:
  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t used_ = kBlockSize;
};

// What an Envelope with these numbers and a data body of `data_size` bytes
// encodes to, as Envelope::encoded_len counts it, without building one.
inline std::size_t data_envelope_len(std::uint64_t channel_id, std::uint64_t sequence, std::uint64_t origin_epoch,
                                     std::size_t data_size) {
  namespace wire = ::norla::proto;
  const auto number = [](std::uint64_t v) -> std::size_t { return v == 0 ? 0 : 1 + wire::varint_size(v); };
  return number(channel_id) + number(sequence) + number(origin_epoch) + wire::delimited_size(1, data_size);
}

// Data envelopes of one channel numbered one after another, sent as they
// were admitted: chunk i carries bytes [i * chunk, (i + 1) * chunk) of `data`
// (the last one what is left) and has sequence `first_sequence + i`.
struct DataRun {
  std::uint64_t channel_id = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t origin_epoch = 0;
  base::Bytes data;
  std::size_t chunk = 0;

  std::size_t count() const { return chunk == 0 ? 0 : (data.size() + chunk - 1) / chunk; }
};

// The packet's encoding, exactly sized; a data envelope's bytes stay where
// they are, as the payload.
WirePacket encode_wire_packet(const tv1::Packet& packet, PacketArena& arena);
// The same for a Packet carrying `envelope`, without building that Packet;
// its data moves over to the payload, leaving the envelope without it.
WirePacket encode_envelope_packet(tv1::Envelope& envelope, PacketArena& arena);
// The packets of the run's envelopes, appended to `out` in order, each as
// encode_envelope_packet makes it for that envelope, without building one.
void encode_data_run(const DataRun& run, PacketArena& arena, std::vector<WirePacket>& out);

// Reads one received packet into `out` (a fresh Packet): what
// tv1::Packet::decode gives for the same bytes. A data envelope laid out as
// encode_envelope_packet writes it is read directly, its data a slice of
// `message`; any other packet goes to the generated decoder.
base::Result<void, norla::proto::DecodeError> decode_packet(const base::Bytes& message, tv1::Packet& out);
// The same for a packet in two parts, as decoding them as one buffer would
// give; a payload that is exactly a data envelope's data becomes that data
// without a copy.
base::Result<void, norla::proto::DecodeError> decode_packet(WirePacket&& packet, tv1::Packet& out);

}  // namespace virtualdesktop::transport
