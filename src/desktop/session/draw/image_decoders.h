#pragma once

// PNG, JPEG and WebP pictures to 8-bit RGBA (straight alpha, no row
// padding). Every size and allocation is checked before a decoder is let
// loose on it: the bytes come from the peer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/draw/decode_budget.h"

namespace desktop::session {

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width * height * 4 bytes.
  base::Bytes rgba;
  // What `rgba` views, for a canvas to take instead of copying.
  std::shared_ptr<PixelStorage> storage;
};

// The size a picture must have; "an image of W×H for SW×SH" otherwise.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

inline constexpr std::uint64_t kPngMemoryLimit = 67108864;
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr int kMaxJpegScans = 100;
// Working memory of the JPEG decoder beyond its output (the coefficient
// buffers of a progressive picture).
inline constexpr std::uint64_t kJpegWorkingMemory = std::uint64_t{256} << 20;

struct ImageLimits {
  // When set, a picture of any other size is refused before its pixels are
  // decoded.
  std::optional<ImageSize> expected;
  // The output's own limits.
  std::uint64_t max_output_bytes = kPngMemoryLimit;
  std::uint32_t max_side = kMaxImageSide;
  // Where the output is allocated; without one it is allocated freely
  // within max_output_bytes.
  std::shared_ptr<DecodeBudget> budget;
};

// The limits of a picture of at most `side` pixels a side: one past them is
// refused from its header, before any pixel is decoded.
inline ImageLimits at_most_side(std::uint32_t side) {
  ImageLimits limits;
  limits.max_side = side;
  limits.max_output_bytes = std::uint64_t{side} * side * 4;
  return limits;
}

std::string image_size_mismatch(ImageSize image, ImageSize expected);

// The first frame of a PNG file, with the decoder's memory limit of 64 MiB.
base::Result<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> data,
                                                   const ImageLimits& limits = {});

// At most 16384 pixels per side and 100 scans.
base::Result<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> data,
                                                    const ImageLimits& limits = {});

// Pictures without alpha get alpha 255.
base::Result<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> data,
                                                    const ImageLimits& limits = {});

}  // namespace desktop::session
