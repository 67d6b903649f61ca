#pragma once

// Character counts of the input method's texts: the window layer gives
// UTF-8 byte offsets, the session takes UTF-16 code units.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::native::host {

// The code points of valid UTF-8, none otherwise.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);

// Characters of valid UTF-8 (invalid bytes count one each).
std::size_t utf8_chars(std::string_view text);

// UTF-16 units of the text before `byte_offset`: the whole text at or past
// its end, 0 inside a UTF-8 sequence.
std::uint32_t utf16_offset(std::string_view text, std::size_t byte_offset);
std::uint32_t utf16_length(std::string_view text);

// The input method's byte range as UTF-16 units.
std::pair<std::uint32_t, std::uint32_t> utf16_cursor_range(std::string_view text, std::size_t begin,
                                                           std::size_t end);

}  // namespace desktop::native::host
