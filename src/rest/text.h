#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rest {

// Bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (so a character cut short at the end becomes a single U+FFFD).
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
inline std::string lossy_utf8(std::string_view s) {
  return lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// One path parameter, percent-encoded over its UTF-8 bytes: ASCII letters,
// digits and "-", ".", "_", "~" stay, every other byte becomes "%XX".
std::string encode_path_param(std::string_view param);

// name=value pairs as an application/x-www-form-urlencoded query string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace rest
