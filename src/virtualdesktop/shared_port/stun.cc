/*
 * Parses and builds STUN messages straight from a datagram's bytes, keeping no state between
 * calls. A datagram is sorted by its first byte, then read_stun_header decides whether it is a
 * whole message, and the attribute readers walk what follows the header. Those readers do not
 * repeat the cookie and length checks, so the header should be accepted first.
 */
#include "virtualdesktop/shared_port/stun.h"

namespace virtualdesktop::shared_port {

namespace {

// Big-endian read without a bounds check: the caller must have made sure that at + 1 lies inside
// d.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS share one layout: a reserved byte,
// the family, the port, then 4 or 16 address bytes.
std::optional<Endpoint> decode_address(std::span<const std::uint8_t> v, bool xored,
                                       std::span<const std::uint8_t> header) {
  if (v.size() < 4) return std::nullopt;
  std::uint8_t family = v[1];
  std::uint16_t port = be16(v, 2);
  // The port is masked with the cookie's upper half: 0xa147 ^ 0x2112 = 0x8055, port 32853.
  if (xored) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  // Family and exact length must agree, so a 4-byte address labelled as IPv6 is refused.
  if (family == 0x01 && v.size() == 8) {
    std::uint32_t a = be32(v, 4);
    if (xored) a ^= kStunMagicCookie;
    return Endpoint(boost::asio::ip::address_v4(a), port);
  }
  if (family == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) {
      // The mask is the magic cookie followed by the transaction id: header
      // bytes 4..19.
      b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? header[4 + i] : 0));
    }
    return Endpoint(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace

PacketKind classify_first_byte(std::uint8_t b) {
  if (b <= 3) return PacketKind::stun;
  if (b >= 20 && b <= 63) return PacketKind::dtls;
  if (b >= 64 && b <= 79) return PacketKind::turn_channel;
  if (b >= 128 && b <= 191) return PacketKind::rtp;
  return PacketKind::other;
}

std::optional<StunHeader> read_stun_header(std::span<const std::uint8_t> d) {
  if (d.size() < kStunHeaderSize) return std::nullopt;
  if (d[0] > 3) return std::nullopt;
  if (be32(d, 4) != kStunMagicCookie) return std::nullopt;
  std::size_t len = be16(d, 2);
  // The size check above keeps this subtraction from wrapping.
  if (len % 4 != 0 || len != d.size() - kStunHeaderSize) return std::nullopt;
  StunHeader h;
  h.type = be16(d, 0);
  for (std::size_t i = 0; i < 12; ++i) h.transaction[i] = d[8 + i];
  return h;
}

std::optional<std::string_view> stun_username_fragment(std::span<const std::uint8_t> d) {
  std::optional<std::string_view> out;
  walk_stun_attributes(d, [&](const StunAttribute& a) {
    if (a.type != kAttrUsername) return true;
    std::string_view v(reinterpret_cast<const char*>(a.value.data()), a.value.size());
    // Without a colon find gives npos, and substr then keeps the whole value. The view points into
    // d, so it is valid only as long as the datagram's bytes.
    out = v.substr(0, v.find(':'));
    return false;
  });
  return out;
}

std::optional<Endpoint> stun_mapped_address(std::span<const std::uint8_t> d) {
  // The size check also covers the header bytes 4 to 19 that decode_address uses as the IPv6 mask.
  if (d.size() < kStunHeaderSize || be16(d, 0) != kStunBindingSuccess) return std::nullopt;
  std::optional<Endpoint> found;
  walk_stun_attributes(d, [&](const StunAttribute& a) {
    if (a.type == kAttrXorMappedAddress) {
      found = decode_address(a.value, true, d);
      return false;
    }
    // A malformed value leaves found empty, so a later MAPPED-ADDRESS can still fill it. The walk
    // goes on because an XOR-MAPPED-ADDRESS may follow.
    if (a.type == kAttrMappedAddress && !found) found = decode_address(a.value, false, d);
    return true;
  });
  return found;
}

std::array<std::uint8_t, kStunHeaderSize> binding_request(const TransactionId& id) {
  // Zero-filled, which leaves the length field in bytes 2 and 3 at 0, as fits a message without
  // attributes.
  std::array<std::uint8_t, kStunHeaderSize> m{};
  m[0] = 0x00;
  m[1] = 0x01;
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  for (std::size_t i = 0; i < 12; ++i) m[8 + i] = id[i];
  return m;
}

}  // namespace virtualdesktop::shared_port
