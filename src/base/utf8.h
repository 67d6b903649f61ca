#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 where there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Arguments, paths and environment values arrive as platform byte strings;
// these say whether such a string is text, and make text of it.
bool is_utf8(std::string_view bytes);
inline bool is_utf8(std::span<const std::uint8_t> bytes) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Every ill-formed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Lower-cases every character by the Unicode case mappings of one character
// each ("Ä" to "ä", "Σ" to "σ"); ill-formed sequences become U+FFFD.
std::string to_lower_utf8(std::string_view text);

}  // namespace base
