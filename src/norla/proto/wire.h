#pragma once

// Protobuf wire-format primitives shared by the generated encoders and
// decoders: wire types, varint and zigzag arithmetic and the raw writers.
// Encoders size their output exactly first and then write through a raw
// pointer, so the writers here never check capacity.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace norla::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The names used in decode errors ("invalid wire type: Varint (expected ...)").
std::string_view wire_type_name(WireType t);

constexpr std::uint32_t make_key(std::uint32_t field, WireType t) {
  return (field << 3) | static_cast<std::uint32_t>(t);
}

// Bytes a varint of `v` takes: one per started 7 bits, one for zero, ten from 2^63.
constexpr std::size_t varint_size(std::uint64_t v) {
  return static_cast<std::size_t>(((63 - std::countl_zero(v | 1)) * 9 + 73) / 64);
}

// int32 and enum values are sign-extended to 64 bits on the wire, so a
// negative one takes ten bytes.
constexpr std::uint64_t sign_extend32(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

constexpr std::uint32_t zigzag_encode32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::uint64_t zigzag_encode64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int32_t zigzag_decode32(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
constexpr std::int64_t zigzag_decode64(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// A string, bytes or nested message field: key, length, payload.
constexpr std::size_t delimited_size(std::size_t key_size, std::size_t payload) {
  return key_size + varint_size(payload) + payload;
}

inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint8_t* write_fixed32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  } else {
    std::memcpy(p, &v, 4);
  }
  return p + 4;
}

inline std::uint8_t* write_fixed64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  } else {
    std::memcpy(p, &v, 8);
  }
  return p + 8;
}

inline std::uint8_t* write_raw(std::uint8_t* p, const void* data, std::size_t n) {
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

inline std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t double_bits(double d) { return std::bit_cast<std::uint64_t>(d); }

}  // namespace norla::proto
