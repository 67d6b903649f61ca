#pragma once

// What the forwarding reads from the machine on its connection channels,
// checked before use: a piece of a TCP stream, a UDP channel datagram, and
// the open message of a channel the machine opened.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "base/bytes.h"
#include "desktop/session/events/session_events.h"

namespace desktop::session {

struct TcpEnd {};
struct TcpInvalid {};
// Data of at most 65536 bytes (possibly none), the end marker, or a frame the
// relay cannot use (no TcpMessage, no member, or too much data).
using TcpPiece = std::variant<base::Bytes, TcpEnd, TcpInvalid>;
TcpPiece read_tcp_piece(const base::Bytes& frame);

// Where a socket's reads land so that each becomes the frame of a TcpMessage
// carrying it without a copy: room for the frame's header stays in front of
// the bytes read. A large read hands its buffer over to the frame and the
// next read gets a new one; a small one is copied into a frame of its own
// size and the buffer is read into again, so a retained frame never holds
// more than twice its bytes.
class TcpReadFrames {
 public:
  TcpReadFrames();
  // Where the next read goes: up to 65536 bytes.
  std::span<std::uint8_t> space();
  // The frame of a TcpMessage whose data is the first `n` bytes of space(),
  // exactly as the generated message encodes it.
  base::Bytes take_frame(std::size_t n);

 private:
  std::shared_ptr<std::uint8_t[]> buffer_;
};

// The data of a UdpPacket of at most 1096 bytes; nothing for anything else.
std::optional<base::Bytes> read_udp_packet(const base::Bytes& datagram);

// The forward id of a channel's TcpOpen (`tcp`) or UdpOpen; nothing when the
// frame is not one.
std::optional<std::uint64_t> read_open_forward_id(const base::Bytes& frame, bool tcp);

}  // namespace desktop::session
