#pragma once

// Small PNG files built in tests: real ones from libpng, and bare headers
// that declare any size.

#include <png.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace desktop::seamless::native_formats::testing {

inline std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32_of(out.data() + start, out.size() - start));
}

// Signature and an IHDR of 8-bit RGBA at the given size, then IEND.
inline std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IEND", {});
  return out;
}

// A PNG of about `size` bytes: its header, one private chunk of noise, IEND.
inline std::string noise_png(std::size_t size) {
  auto header = png_header_only(64, 64);
  std::vector<std::uint8_t> out(header.begin(), header.end() - 12);
  std::vector<std::uint8_t> noise(size - out.size() - 24);
  std::mt19937 random(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  put_chunk(out, "prVt", noise);
  put_chunk(out, "IEND", {});
  return std::string(out.begin(), out.end());
}

// A PNG of `rows` (each width × channels bytes at `bit_depth`) with libpng.
inline std::vector<std::uint8_t> encode_png(std::uint32_t w, std::uint32_t h, int colour_type, int bit_depth,
                                            const std::vector<std::vector<std::uint8_t>>& rows) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, bit_depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& r : rows) png_write_row(png, r.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace desktop::seamless::native_formats::testing
