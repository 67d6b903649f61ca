/*
 * Replays window draws on an RGBA canvas in memory, so that its pixels can be compared with
 * another renderer's. apply_draws takes the draws in order and clips them at the right and bottom
 * edges. Image draws first become a picture in picture_of, then pass through scale_bilinear if
 * their size differs from the destination. Fills and copies work on the canvas directly. The first
 * failing draw stops the run, and the draws before it stay applied.
 */
#include "testing/agent/reference_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace norla::testing::agent {

namespace {

namespace dv1 = ::marquen::norla::virtualdesktop::draw::v1;

// The sum is taken in 64 bits so that it cannot wrap: origin 4294967295 plus extent 2 under limit
// 100 gives 100, where 32 bits would give 1.
std::uint32_t saturating_end(std::uint32_t origin, std::uint32_t extent, std::uint32_t limit) {
  const std::uint64_t end = std::uint64_t{origin} + extent;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, limit));
}

base::Result<RgbaImage, std::string> picture_of(const dv1::WindowDraw& d) {
  // A scaled size with a zero side counts as absent, and the picture must then have the draw's own
  // size.
  const bool scaled = d.scaled_size && d.scaled_size->width != 0 && d.scaled_size->height != 0;
  const std::uint32_t sw = scaled ? d.scaled_size->width : d.width;
  const std::uint32_t sh = scaled ? d.scaled_size->height : d.height;
  base::Result<RgbaImage, std::string> image = RgbaImage{};
  switch (d.encoding) {
    case dv1::Encoding::Raw:
      if (d.data.size() != std::uint64_t{sw} * sh * 4) {
        return base::make_unexpected(std::string("raw data of the wrong length"));
      }
      image = RgbaImage{sw, sh, d.data.to_vector()};
      break;
    case dv1::Encoding::Png:
      image = decode_png(d.data);
      break;
    case dv1::Encoding::Jpeg:
      image = decode_jpeg(d.data);
      break;
    case dv1::Encoding::Webp:
      image = decode_webp(d.data);
      break;
    default:
      return base::make_unexpected(std::string("not an image draw"));
  }
  if (!image) return image;
  // A decoded picture brings its own dimensions, so they are checked against the announced ones
  // here; raw data already took its size from them.
  if (image->width != sw || image->height != sh) {
    return base::make_unexpected(std::string("the picture is not of its source size"));
  }
  return image;
}

}  // namespace

RgbaImage scale_bilinear(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out = RgbaImage::filled(width, height, 0);
  const auto sw = static_cast<float>(image.width), sh = static_cast<float>(image.height);
  auto axis = [](float source, float dest, std::uint32_t i, std::uint32_t last, std::uint32_t& a, std::uint32_t& b,
                 float& f) {
    // Maps pixel centres, then clamps to the source. From 2 pixels to 4, index 1 gives 0.5 * 1.5 -
    // 0.5 = 0.25, a blend of pixels 0 and 1 with weight 0.25; index 0 gives -0.25, clamped to 0.
    float s = (source / dest) * (static_cast<float>(i) + 0.5f) - 0.5f;
    s = std::clamp(s, 0.0f, static_cast<float>(last));
    a = static_cast<std::uint32_t>(s);
    f = s - std::trunc(s);
    b = std::min(a + 1, last);
  };
  for (std::uint32_t r = 0; r < height; ++r) {
    std::uint32_t y0, y1;
    float fy;
    // The source needs at least one pixel per side, since the last index is its size minus one.
    axis(sh, static_cast<float>(height), r, image.height - 1, y0, y1, fy);
    for (std::uint32_t c = 0; c < width; ++c) {
      std::uint32_t x0, x1;
      float fx;
      axis(sw, static_cast<float>(width), c, image.width - 1, x0, x1, fx);
      for (int k = 0; k < 4; ++k) {
        const float v = (image.at(x0, y0)[k] * (1 - fx) + image.at(x1, y0)[k] * fx) * (1 - fy) +
                        (image.at(x0, y1)[k] * (1 - fx) + image.at(x1, y1)[k] * fx) * fy;
        out.at(c, r)[k] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

base::Result<void, std::string> apply_draws(RgbaImage& canvas, std::span<const dv1::WindowDraw> draws) {
  const std::uint32_t W = canvas.width, H = canvas.height;
  for (const auto& d : draws) {
    const std::uint32_t right = saturating_end(d.x, d.width, W), bottom = saturating_end(d.y, d.height, H);
    if (d.encoding != dv1::Encoding::Fill && d.encoding != dv1::Encoding::Copy) {
      // The picture is decoded before the clip test, so a broken picture fails the run even when
      // its draw lies wholly outside the canvas.
      auto picture = picture_of(d);
      if (!picture) return base::make_unexpected(picture.error());
      if (d.x >= right || d.y >= bottom) continue;
      const RgbaImage image = (picture->width == d.width && picture->height == d.height)
                                  ? std::move(*picture)
                                  : scale_bilinear(*picture, d.width, d.height);
      for (std::uint32_t i = 0; i < bottom - d.y; ++i) {
        std::memcpy(canvas.at(d.x, d.y + i), image.at(0, i), std::size_t{right - d.x} * 4);
      }
      continue;
    }
    if (d.x >= right || d.y >= bottom) continue;
    if (d.encoding == dv1::Encoding::Fill) {
      for (std::uint32_t y = d.y; y < bottom; ++y) {
        for (std::uint32_t x = d.x; x < right; ++x) {
          auto* p = canvas.at(x, y);
          // The highest byte of fill_pixel lands in the first channel: 0x11223344 is stored as 11
          // 22 33 44.
          p[0] = static_cast<std::uint8_t>(d.fill_pixel >> 24);
          p[1] = static_cast<std::uint8_t>(d.fill_pixel >> 16);
          p[2] = static_cast<std::uint8_t>(d.fill_pixel >> 8);
          p[3] = static_cast<std::uint8_t>(d.fill_pixel);
        }
      }
      continue;
    }
    // A copy reads the canvas as it stood before the copy.
    const std::uint32_t cw = right - d.x, ch = bottom - d.y;
    const std::uint32_t sr = saturating_end(d.source_x, cw, W), sb = saturating_end(d.source_y, ch, H);
    if (d.source_x >= sr || d.source_y >= sb) continue;
    const RgbaImage before = canvas;
    // The source edge can shrink the copy further: on a canvas 10 wide, 6 columns from x 8 to x 0
    // have cw 6 and sr 10, so only 2 are copied.
    const std::uint32_t w = std::min(cw, sr - d.source_x), h = std::min(ch, sb - d.source_y);
    for (std::uint32_t i = 0; i < h; ++i) {
      std::memcpy(canvas.at(d.x, d.y + i), before.at(d.source_x, d.source_y + i), std::size_t{w} * 4);
    }
  }
  return {};
}

}  // namespace norla::testing::agent
