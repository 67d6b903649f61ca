/*
 * Holds the decoder's less frequent paths: varints of several bytes, full key checks, failure
 * texts and the skipping of unknown fields. The inline reads in the header fall back to these, and
 * a failure leaves its reason in the decoder and returns false.
 */
#include "norla/proto/decoder.h"

#include <string>

namespace norla::proto {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

// Collects seven bits per byte, lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. The output is
// set only on success, though the position has moved even on failure.
bool Decoder::read_varint_slow(std::uint64_t& v) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p_ == end_) return fail("invalid varint");
    std::uint8_t b = *p_++;
    // The tenth byte carries only the top bit of a 64-bit value.
    if (i == 9 && b > 1) return fail("invalid varint");
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = value;
      return true;
    }
  }
  return fail("invalid varint");
}

// Splits a key into field and wire type: 0x1A is field 3, type 2. The order of checks picks the
// message, so key 6 reports its wire type and not its zero field.
bool Decoder::check_key(std::uint64_t key, std::uint32_t& field, WireType& wire_type) {
  if (key > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(key));
  std::uint32_t t = static_cast<std::uint32_t>(key & 7);
  if (t > 5) return fail("invalid wire type value: " + std::to_string(t));
  if ((key >> 3) == 0) return fail("invalid tag value: 0");
  field = static_cast<std::uint32_t>(key >> 3);
  wire_type = static_cast<WireType>(t);
  return true;
}

bool Decoder::fail_wire_type(WireType got, WireType expected) {
  std::string text = "invalid wire type: ";
  text += wire_type_name(got);
  text += " (expected ";
  text += wire_type_name(expected);
  text += ')';
  return fail(text);
}

bool Decoder::skip_field(std::uint32_t field, WireType wire_type, int budget) {
  switch (wire_type) {
    case WireType::Varint: {
      std::uint64_t ignored;
      return read_varint(ignored);
    }
    case WireType::SixtyFourBit:
      // Comparing the remaining length avoids forming a pointer beyond the buffer.
      if (end_ - p_ < 8) return fail("buffer underflow");
      p_ += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (end_ - p_ < 4) return fail("buffer underflow");
      p_ += 4;
      return true;
    case WireType::LengthDelimited: {
      const std::uint8_t* limit;
      if (!read_limit(limit)) return false;
      p_ = limit;
      return true;
    }
    case WireType::StartGroup: {
      // Only groups use up budget, so with none left a plain unknown field can still be skipped.
      if (budget == 0) return fail_recursion();
      for (;;) {
        std::uint32_t inner_field;
        WireType inner_type;
        if (!read_key(inner_field, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // Nested groups are consumed whole by the recursive call below, so an end key seen here
          // has to carry this group's own number.
          if (inner_field != field) return fail("unexpected end group tag");
          return true;
        }
        if (!skip_field(inner_field, inner_type, budget - 1)) return false;
      }
    }
    case WireType::EndGroup:
      // The loop above takes a group's end itself, so one arriving here has no start.
      return fail("unexpected end group tag");
  }
  return fail("invalid wire type value: " + std::to_string(static_cast<int>(wire_type)));
}

}  // namespace norla::proto
