#pragma once

// What the forwarding reads from the machine on its connection channels,
// checked before use: a piece of a TCP stream, a UDP channel datagram, and
// the open message of a channel the machine opened.

#include <cstdint>
#include <optional>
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

// The data of a UdpPacket of at most 1096 bytes; nothing for anything else.
std::optional<base::Bytes> read_udp_packet(const base::Bytes& datagram);

// The forward id of a channel's TcpOpen (`tcp`) or UdpOpen; nothing when the
// frame is not one.
std::optional<std::uint64_t> read_open_forward_id(const base::Bytes& frame, bool tcp);

}  // namespace desktop::session
