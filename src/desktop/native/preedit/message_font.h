#pragma once

// The desktop's message font at one DPI, through fontconfig and FreeType:
// measures UTF-8 text and draws it into RGBA pixels. The font is asked for
// with the Chinese language, so one face covers Latin and CJK text.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop::native::preedit {

// RGBA pixels, straight alpha, rows top to bottom, stride width * 4.
struct Pixmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  Pixmap(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4) {}
  // Clipped to the pixmap.
  void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::array<std::uint8_t, 3> rgb);
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const;
};

class MessageFont {
 public:
  // The message font's size in points (a sans-serif 9 pt, as desktops use).
  static constexpr double kPoints = 9.0;

  static base::Result<std::unique_ptr<MessageFont>, std::string> open(std::uint32_t dpi);
  ~MessageFont();
  MessageFont(const MessageFont&) = delete;
  MessageFont& operator=(const MessageFont&) = delete;

  std::uint32_t dpi() const { return dpi_; }
  // Ascent plus descent, pixels.
  std::int32_t line_height() const { return ascent_ + descent_; }
  // The advance of the whole text, pixels. Invalid UTF-8 counts as U+FFFD.
  std::int32_t width(std::string_view utf8) const;
  // Draws the text with its top-left corner at (x, y), blending `rgb` over
  // the pixmap by the glyphs' coverage.
  void draw(Pixmap& into, std::int32_t x, std::int32_t y, std::string_view utf8, std::array<std::uint8_t, 3> rgb) const;

 private:
  struct Face;
  MessageFont(std::unique_ptr<Face> face, std::uint32_t dpi);

  std::unique_ptr<Face> face_;
  std::uint32_t dpi_ = 0;
  std::int32_t ascent_ = 0;
  std::int32_t descent_ = 0;
};

}  // namespace desktop::native::preedit
