#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding), the form in
// which keys, signatures and encoded messages travel inside JSON resources.
namespace base {

// Why a text is not canonical Base64: "invalid length: 5 is not a multiple
// of 4", "invalid character `-` at offset 3", "invalid padding at offset 2",
// "invalid last character `B` at offset 2: its spare bits are not zero".
// Offsets count bytes from 0.
struct Base64Error {
  std::string message;
};

// Always padded; the empty input gives the empty text.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Accepts only the canonical text: a length that is a multiple of four, the
// standard alphabet, padding only where the last group needs it and zero spare
// bits in the last character. Every byte string has exactly one such text, so
// a signature or key cannot be smuggled in two spellings.
Result<Bytes, Base64Error> decode_base64(std::string_view text);

}  // namespace base
