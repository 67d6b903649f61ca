#pragma once

// Test-only: what a crashed agent leaves behind on the network, inside a
// process that keeps running. A UDP socket shut for writing fails every send
// (EPIPE) while it still takes datagrams in, so a peer connection on it
// falls silent without closing anything.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace norla::testing::agent {

// The local port of a UDP ICE candidate line ("candidate:1 1 udp 2122260223
// 127.0.0.1 40123 typ host ..."); nothing for other lines.
std::optional<std::uint16_t> candidate_udp_port(std::string_view candidate);

// Shuts every UDP socket of this process whose local port is in `ports` for
// writing; yields how many it shut.
std::size_t shut_udp_sockets_for_writing(const std::set<std::uint16_t>& ports);

}  // namespace norla::testing::agent
