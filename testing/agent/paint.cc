/*
 * Reduces all drawing to clipped rectangles. Text is decoded into code points, each code point
 * becomes a glyph or a hollow box, and each set glyph bit becomes one filled square. Pixels are
 * overwritten, alpha included, without blending, and no state is kept between calls.
 */
#include "testing/agent/paint.h"

#include <algorithm>

#include "base/utf8.h"
#include "testing/agent/bitmap_font.h"

namespace norla::testing::agent {

void put_pixel(std::uint8_t* p, std::uint32_t rgba) {
  p[0] = static_cast<std::uint8_t>(rgba >> 24);
  p[1] = static_cast<std::uint8_t>(rgba >> 16);
  p[2] = static_cast<std::uint8_t>(rgba >> 8);
  p[3] = static_cast<std::uint8_t>(rgba);
}

void fill_rect(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
               std::uint32_t rgba) {
  // A start at or beyond the edge gives the loop no pass, so nothing is written.
  for (std::uint32_t j = y; j < std::min(image.height, y + h); ++j) {
    for (std::uint32_t i = x; i < std::min(image.width, x + w); ++i) put_pixel(image.at(i, j), rgba);
  }
}

void draw_char(RgbaImage& image, std::uint32_t x, std::uint32_t y, char32_t c, std::uint32_t ink,
               std::uint32_t scale) {
  const Glyph* g = glyph_for(c);
  if (g == nullptr) {
    // In a 6 x 10 cell at scale 1 the box is 4 wide and 6 high, on rows y + 2 to y + 7.
    const std::uint32_t w = kGlyphWidth * scale - 2, h = kGlyphHeight * scale - 4;
    fill_rect(image, x, y + 2, w, 1, ink);
    fill_rect(image, x, y + 1 + h, w, 1, ink);
    fill_rect(image, x, y + 2, 1, h, ink);
    fill_rect(image, x + w - 1, y + 2, 1, h, ink);
    return;
  }
  for (std::uint32_t row = 0; row < kGlyphHeight; ++row) {
    for (std::uint32_t col = 0; col < kGlyphWidth; ++col) {
      // The leftmost column is the highest bit: with a width of 6, column 0 reads bit 5.
      if (((*g)[row] >> (kGlyphWidth - 1 - col)) & 1) {
        fill_rect(image, x + col * scale, y + row * scale, scale, scale, ink);
      }
    }
  }
}

void draw_text(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::string_view text, std::uint32_t ink,
               std::uint32_t scale) {
  for (char32_t c : code_points(text)) {
    draw_char(image, x, y, c, ink, scale);
    x += kGlyphWidth * scale;
  }
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = base::utf8_sequence_length(text, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      // Skipping a single byte lets decoding pick up again at the next well-formed sequence.
      ++i;
      continue;
    }
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    char32_t c = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    // C3 A9 gives 3 from the lead byte, then (3 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace norla::testing::agent
