#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Just enough of STUN (RFC 5389) for a UDP port that several ICE agents
// share: telling packet kinds apart on the first byte (RFC 7983), reading a
// message's header and attributes without trusting its lengths, the user
// fragment of a USERNAME, the mapped address of a Binding answer, and the
// shared port's own Binding requests.
namespace virtualdesktop::shared_port {

using Endpoint = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;
inline constexpr std::uint16_t kStunClassResponse = 0x0100;  // set for success and error answers
inline constexpr std::uint16_t kStunClassIndication = 0x0010;
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

// What a datagram on the port is, by its first byte.
enum class PacketKind { stun, dtls, turn_channel, rtp, other };
PacketKind classify_first_byte(std::uint8_t b);

struct StunHeader {
  std::uint16_t type = 0;
  TransactionId transaction{};
};

// The header of a well-formed STUN message: at least 20 bytes, the magic
// cookie, and a length field that is a multiple of 4 and covers exactly the
// rest of the datagram. Anything else is not a STUN message.
std::optional<StunHeader> read_stun_header(std::span<const std::uint8_t> d);

struct StunAttribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
};

// Walks the attributes of a message whose header was accepted, in order,
// calling `fn(attribute)`; `fn` returns false to stop. An attribute whose
// value runs past the end stops the walk before it; one whose padding runs
// past the end is still handled and ends the walk.
template <typename Fn>
void walk_stun_attributes(std::span<const std::uint8_t> d, Fn&& fn) {
  std::size_t at = kStunHeaderSize;
  std::size_t left = d.size() >= kStunHeaderSize ? d.size() - kStunHeaderSize : 0;
  while (left >= 4) {
    std::uint16_t type = static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
    std::size_t len = static_cast<std::size_t>((d[at + 2] << 8) | d[at + 3]);
    if (4 + len > left) return;
    StunAttribute a{type, d.subspan(at + 4, len)};
    std::size_t occupied = (4 + len + 3) & ~std::size_t{3};
    if (!fn(a)) return;
    if (occupied > left) return;
    at += occupied;
    left -= occupied;
  }
}

// The ICE user fragment a request names: its first USERNAME's value up to the
// first ":" (all of it without one). Nothing without a USERNAME.
std::optional<std::string_view> stun_username_fragment(std::span<const std::uint8_t> d);

// The reflexive address a Binding success answer reports: its
// XOR-MAPPED-ADDRESS, else its MAPPED-ADDRESS. A malformed XOR-MAPPED-ADDRESS
// gives nothing, whatever came before it.
std::optional<Endpoint> stun_mapped_address(std::span<const std::uint8_t> d);

// A Binding request without attributes.
std::array<std::uint8_t, kStunHeaderSize> binding_request(const TransactionId& id);

}  // namespace virtualdesktop::shared_port
