#pragma once

// What the forwarding reads from the machine on its connection channels,
// checked before use: a piece of a TCP stream, a UDP channel datagram, and
// the open message of a channel the machine opened.

#include <array>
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

// Where a socket's reads land so that what one read brings becomes the
// frames of TcpMessages, back to back in one buffer, without a copy: room
// for a frame's header stays in front of each space of 65536 bytes. The
// spaces a read is offered double (up to kMaxSpaces) while reads fill all
// of them and halve after a read that fills less than half, so that an idle
// or interactive connection holds a single space. Frames that fill at least
// half their buffer take it over and the next read gets a new one; smaller
// ones are copied and the buffer is read into again, so retained frames
// never hold more than twice their bytes. Buffers of kMaxSpaces spaces come
// back to a pool of the connection when their frames are released, so that
// a busy connection reads into memory it used before rather than fresh
// pages; the pool empties once reads are down to one space.
class TcpReadFrames {
 public:
  static constexpr std::size_t kMaxSpaces = 4;
  // A frame of 65536 bytes of data: its header, then the data.
  static constexpr std::size_t kFullFrame = 7 + 65536;

  TcpReadFrames();
  ~TcpReadFrames();
  TcpReadFrames(const TcpReadFrames&) = delete;
  TcpReadFrames& operator=(const TcpReadFrames&) = delete;
  // Where the next read goes, filled in order. `credit` is what the channel
  // may send now: the frames of one read, written at once, need no more than
  // it covers. Below one full frame of credit, one space whose frame needs
  // at most the credit or a quarter of the smallest window, whichever is
  // more: a peer's window never shrinks below that, and what it read before
  // comes back as credit, so such a frame never waits for good.
  std::span<const std::span<std::uint8_t>> spaces(std::uint64_t credit);
  // The frames of TcpMessages whose data are the first `n` bytes of
  // spaces(), one per space they reach, each exactly as the generated
  // message encodes it; the first is the largest.
  base::Bytes take_frames(std::size_t n);

 private:
  class Pool;
  std::uint8_t* space_at(std::size_t i) const;

  std::size_t count_ = 1;    // spaces offered while the credit allows
  std::size_t offered_ = 0;  // spaces of the last spaces()
  std::size_t capacity_ = 0;  // spaces the buffer holds
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<std::uint8_t[]> buffer_;
  std::array<std::span<std::uint8_t>, kMaxSpaces> spaces_;
};

// The data of a UdpPacket of at most 1096 bytes; nothing for anything else.
std::optional<base::Bytes> read_udp_packet(const base::Bytes& datagram);

// The forward id of a channel's TcpOpen (`tcp`) or UdpOpen; nothing when the
// frame is not one.
std::optional<std::uint64_t> read_open_forward_id(const base::Bytes& frame, bool tcp);

}  // namespace desktop::session
