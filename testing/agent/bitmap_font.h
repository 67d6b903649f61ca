#pragma once

// A tiny built-in bitmap font for the agent stand-in's pictures: printable
// ASCII in cells of 6 by 10 pixels, drawn the same on every machine.

#include <array>
#include <cstdint>

namespace norla::testing::agent {

inline constexpr std::uint32_t kGlyphWidth = 6;
inline constexpr std::uint32_t kGlyphHeight = 10;

// One row per pixel row, top first; bit 5 is the leftmost column.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

// The glyph of a printable ASCII character (U+0020 to U+007E), or nothing.
const Glyph* glyph_for(char32_t c);

}  // namespace norla::testing::agent
