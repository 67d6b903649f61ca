#pragma once

// Test-only: pictures made with the stock encoders, as a peer would send them.

#include <cstdint>
#include <vector>

namespace desktop::session::testing {

using Bytes = std::vector<std::uint8_t>;

enum class PngColour { Grey, GreyAlpha, Rgb, Rgba, Palette };

// `pixels` has as many channels per pixel as the colour type (one palette
// index per pixel, a palette of 256 grey levels for Palette).
Bytes encode_png(std::uint32_t width, std::uint32_t height, PngColour colour, const Bytes& pixels,
                 bool interlaced = false);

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

}  // namespace desktop::session::testing
