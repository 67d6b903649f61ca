/*
 * Turns UTF-8 text into pixels: open() asks fontconfig for a font file and loads it with FreeType
 * at a size derived from the DPI, and the constructor reads the line metrics of that size. width()
 * and draw() both decode the text with code_points() and walk it glyph by glyph, without kerning
 * or line breaks. Both load into the one glyph slot of the shared FT_Face, so although they are
 * const, calls on the same MessageFont must not overlap.
 */
#include "desktop/native/preedit/message_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/utf8.h"

namespace desktop::native::preedit {

namespace {

// Code points of UTF-8 text; a broken sequence gives one U+FFFD per byte.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = base::utf8_sequence_length(s, i);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    // The lead byte gives its low 5, 4 or 3 bits, and each further byte adds 6: E4 BD A0 goes 0x4,
    // 0x13D, 0x4F60.
    char32_t c = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// FreeType measures in 1/64 pixel; adding 63 before the shift rounds up, so 65 units become 2
// pixels.
std::int32_t ft_pixels(FT_Pos v) { return static_cast<std::int32_t>((v + 63) >> 6); }

}  // namespace

struct MessageFont::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The face goes first, since closing the library frees its faces too. The null checks let open()
  // return early with a half-filled Face.
  ~Face() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

void Pixmap::fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                  std::array<std::uint8_t, 3> rgb) {
  // Clamping first keeps the index below in range; a rectangle that is inverted or wholly outside
  // leaves the loops empty.
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, width);
  y1 = std::min<std::int64_t>(y1, height);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
      p[3] = 0xFF;
    }
  }
}

// The caller keeps x below width and y below height.
std::array<std::uint8_t, 3> Pixmap::at(std::uint32_t x, std::uint32_t y) const {
  const auto* p = &pixels[(std::size_t{y} * width + x) * 4];
  return {p[0], p[1], p[2]};
}

base::Result<std::unique_ptr<MessageFont>, std::string> MessageFont::open(std::uint32_t dpi) {
  // Fontconfig's own set: initialised once, kept for the process.
  if (!FcInit()) return tl::make_unexpected(std::string("fontconfig cannot start"));
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  if (!pattern) return tl::make_unexpected(std::string("no font pattern"));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return tl::make_unexpected(std::string("no message font is installed"));
  FcChar8* file = nullptr;
  int index = 0;
  std::string path;
  // The string belongs to `match`, so it is copied before the pattern is destroyed.
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) path = reinterpret_cast<char*>(file);
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  FcPatternDestroy(match);
  if (path.empty()) return tl::make_unexpected(std::string("no message font is installed"));

  auto face = std::make_unique<Face>();
  if (FT_Init_FreeType(&face->library) != 0) return tl::make_unexpected(std::string("FreeType cannot start"));
  if (FT_New_Face(face->library, path.c_str(), index, &face->face) != 0) {
    return tl::make_unexpected("the message font cannot be read: " + path);
  }
  // Points at this DPI; a DPI of 0 gives the smallest size FreeType takes.
  auto pixels = static_cast<FT_UInt>(std::clamp(std::lround(kPoints * dpi / 72.0), 1L, 4096L));
  if (FT_Set_Pixel_Sizes(face->face, 0, pixels) != 0) {
    return tl::make_unexpected("the message font has no size " + std::to_string(pixels));
  }
  return std::unique_ptr<MessageFont>(new MessageFont(std::move(face), dpi));
}

MessageFont::MessageFont(std::unique_ptr<Face> face, std::uint32_t dpi) : face_(std::move(face)), dpi_(dpi) {
  const auto& m = face_->face->size->metrics;
  ascent_ = ft_pixels(m.ascender);
  // FreeType gives a descender below the baseline as negative; negated, it adds to the ascent in
  // line_height().
  descent_ = ft_pixels(-m.descender);
}

MessageFont::~MessageFont() = default;

std::int32_t MessageFont::width(std::string_view utf8) const {
  std::int64_t total = 0;
  for (char32_t c : code_points(utf8)) {
    if (FT_Load_Char(face_->face, c, FT_LOAD_DEFAULT) != 0) continue;
    total += face_->face->glyph->advance.x;
  }
  // Advances are summed in 1/64 pixel and rounded up once, so rounding does not grow with the
  // length of the text.
  return static_cast<std::int32_t>(std::min<std::int64_t>((total + 63) >> 6, 1 << 30));
}

void MessageFont::draw(Pixmap& into, std::int32_t x, std::int32_t y, std::string_view utf8,
                       std::array<std::uint8_t, 3> rgb) const {
  // The pen stays in 1/64 pixel between glyphs; only the bitmap's position is cut to whole pixels.
  std::int64_t pen = std::int64_t{x} << 6;
  std::int64_t baseline = std::int64_t{y} + ascent_;
  for (char32_t c : code_points(utf8)) {
    if (FT_Load_Char(face_->face, c, FT_LOAD_RENDER) != 0) continue;
    FT_GlyphSlot g = face_->face->glyph;
    const FT_Bitmap& b = g->bitmap;
    std::int64_t left = (pen >> 6) + g->bitmap_left;
    std::int64_t top = baseline - g->bitmap_top;
    // A glyph in another pixel mode is not drawn, but the pen still moves past it.
    if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
      for (unsigned row = 0; row < b.rows; ++row) {
        std::int64_t py = top + row;
        if (py < 0 || py >= into.height) continue;
        for (unsigned col = 0; col < b.width; ++col) {
          std::int64_t px = left + col;
          if (px < 0 || px >= into.width) continue;
          unsigned a = b.buffer[static_cast<std::ptrdiff_t>(row) * b.pitch + col];
          auto* p = &into.pixels[(static_cast<std::size_t>(py) * into.width + static_cast<std::size_t>(px)) * 4];
          // Coverage 255 gives `rgb`, 0 keeps the old value, and the 127 rounds to nearest: black
          // on white at coverage 128 gives (255 * 127 + 127) / 255 = 127.
          for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((rgb[k] * a + p[k] * (255 - a) + 127) / 255);
          p[3] = 0xFF;
        }
      }
    }
    pen += g->advance.x;
  }
}

}  // namespace desktop::native::preedit
