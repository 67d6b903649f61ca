// PNG from a session's clipboard as it becomes a bitmap for local programs:
// nothing may crash or trip a sanitizer, no bitmap is larger than the bound,
// and a bitmap that comes out is exactly a 40-byte header (and the 14-byte
// file header when asked) with 4 bytes per pixel of the size it declares.
// A small one keeps its colours through PNG and a second decoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "desktop/native/native_formats/dib_png.h"

using namespace desktop::native::native_formats;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DataLease lease;
  auto png = StoredFormat::from_bytes(std::span(data, size));
  if (!png) return 0;
  for (bool with_file_header : {false, true}) {
    auto dib = decode_png_to_dib(*png, lease, with_file_header);
    if (!dib) continue;
    auto view = StoredFormat::map(*dib);
    require(view.has_value());
    auto bytes = view->bytes();
    const std::size_t head = with_file_header ? 14 : 0;
    require(bytes.size() >= head + 40);
    const std::uint32_t width = u32(bytes, head + 4);
    // Top-down: the height is stored negative.
    const std::uint32_t height = 0u - u32(bytes, head + 8);
    require(width >= 1 && width <= kMaxBitmapSide && height >= 1 && height <= kMaxBitmapSide);
    require(bytes.size() == head + 40 + std::uint64_t{width} * height * 4);
    require(bytes.size() - head <= kMaxBitmapBytes + 40);
    if (with_file_header) require(bytes[0] == 'B' && bytes[1] == 'M' && u32(bytes, 2) == bytes.size());
    if (with_file_header || bytes.size() > (1u << 20)) continue;
    auto again = encode_dib_as_png(bytes, lease);
    require(again.has_value());
    auto redecoded = decode_png_to_dib(*again, lease);
    require(redecoded.has_value());
    auto round = StoredFormat::map(*redecoded);
    require(round.has_value());
    // A 32-bit BI_RGB bitmap's fourth byte carries no alpha when read back:
    // the colours come back, every pixel opaque.
    auto back = round->bytes();
    require(back.size() == bytes.size() && std::equal(bytes.begin(), bytes.begin() + 40, back.begin()));
    for (std::size_t i = 40; i < bytes.size(); i += 4) {
      require(std::equal(bytes.begin() + i, bytes.begin() + i + 3, back.begin() + i) && back[i + 3] == 255);
    }
  }
  return 0;
}
