#pragma once

// Test-only: the few drawing steps the agent stand-in's pictures are made
// of, on RGBA pixels: filled rectangles and text in the built-in bitmap font
// (bitmap_font.h), each character in a cell of 6 x 10 pixels times `scale`.

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/agent/image_codecs.h"

namespace norla::testing::agent {

// R, G, B and A of `rgba` (0xRRGGBBAA) into four bytes.
void put_pixel(std::uint8_t* p, std::uint32_t rgba);
// Clipped to the image.
void fill_rect(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
               std::uint32_t rgba);
// One character with its cell's top left at (x, y); what the font lacks
// shows as a hollow box.
void draw_char(RgbaImage& image, std::uint32_t x, std::uint32_t y, char32_t c, std::uint32_t ink,
               std::uint32_t scale);
// A line of UTF-8 text from (x, y), one cell per character.
void draw_text(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::string_view text, std::uint32_t ink,
               std::uint32_t scale);
// The code points of UTF-8 text; an ill-formed byte counts as U+FFFD.
std::u32string code_points(std::string_view text);

}  // namespace norla::testing::agent
