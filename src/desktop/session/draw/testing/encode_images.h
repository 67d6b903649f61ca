#pragma once

// Test-only: pictures made with the stock encoders, as a peer would send them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/fuzz_input.h"

namespace desktop::session::testing {

using Bytes = std::vector<std::uint8_t>;

enum class PngColour { Grey, GreyAlpha, Rgb, Rgba, Palette };

// `pixels` has as many channels per pixel as the colour type (one palette
// index per pixel, a palette of 256 grey levels for Palette).
Bytes encode_png(std::uint32_t width, std::uint32_t height, PngColour colour, const Bytes& pixels,
                 bool interlaced = false);

struct PngChunk {
  std::string type;  // four letters
  Bytes body;
};

// `png` with `chunks` put before its first IDAT.
Bytes with_chunks_before_pixels(const Bytes& png, const std::vector<PngChunk>& chunks);

// A 1 x 1 RGB PNG of (1, 2, 3) whose pixels follow `chunks` compressed text
// chunks (zTXt and iTXt in turn), each inflating to `inflated_each` bytes.
Bytes png_with_compressed_text(std::size_t chunks, std::size_t inflated_each);

// A baseline JPEG of RGBA pixels (alpha ignored), 4:2:0.
Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int quality = 90);

// A progressive greyscale JPEG of exactly `scans` scans (65 to 128).
Bytes encode_progressive_jpeg(std::uint32_t width, std::uint32_t height, int scans);

// Lossless WebP; without alpha the encoder is given RGB only.
Bytes encode_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool alpha);

// Lossy WebP of RGBA pixels (alpha ignored).
Bytes encode_webp_lossy(std::uint32_t width, std::uint32_t height, const Bytes& rgba, float quality = 80);

// A picture with some structure, for codecs and benchmarks.
Bytes test_pattern(std::uint32_t width, std::uint32_t height);

// A picture as a peer may send one, for fuzz targets to start from: `kind`
// (taken modulo 7) picks PNG in RGBA, grey, palette or interlaced form,
// baseline JPEG, or lossless or lossy WebP; colours and alpha vary over the
// picture as `seed` says. WebP sides are cut to its limit of 16383.
Bytes encode_picture(std::uint8_t kind, std::uint32_t width, std::uint32_t height, std::uint8_t seed);

// For fuzz targets: `bytes` damaged as the input says (a byte: its high bit
// cuts the bytes short by the rest, its low two bits change that many bytes
// where the input says).
void damage_picture(Bytes& bytes, base::testing::FuzzInput& in);
// A picture as a peer may send one, from the input: its kind (as above),
// its sides (small, near 256, near 1024 or far past), colours and damage;
// long thin pictures are halved to at most `max_pixels`.
struct FuzzPicture {
  Bytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
FuzzPicture fuzz_picture(base::testing::FuzzInput& in, std::uint64_t max_pixels);

}  // namespace desktop::session::testing
