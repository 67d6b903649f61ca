#pragma once

// Encoders for the agent stand-in's draws: PNG (libpng), JPEG (TurboJPEG)
// and WebP (libwebp), each from 8-bit RGBA pixels.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace norla::testing::agent {

// Pixels as a draw carries them: 4 bytes each (R, G, B, A, straight alpha),
// rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  static RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint32_t rgba);
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t{y} * width + x) * 4; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * 4;
  }
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// An 8-bit RGBA PNG, without filtering choices of its own.
base::Result<base::Bytes, std::string> encode_png(const RgbaImage& image);
// A baseline JPEG of the colour (alpha is dropped), 4:4:4 at `quality`.
base::Result<base::Bytes, std::string> encode_jpeg(const RgbaImage& image, int quality);
// A lossless WebP; an image whose alpha is 255 everywhere is stored without
// an alpha channel.
base::Result<base::Bytes, std::string> encode_webp_lossless(const RgbaImage& image);

}  // namespace norla::testing::agent
