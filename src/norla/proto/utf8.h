#pragma once

#include <cstdint>
#include <span>

namespace norla::proto {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::span<const std::uint8_t> s);

}  // namespace norla::proto
