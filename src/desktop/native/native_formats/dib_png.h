#pragma once

// Device-independent bitmaps (a BITMAPINFO header and pixels, as in a BMP
// file after its 14-byte file header) and PNG, both ways. Blocking; the
// lease is checked before each row or every 16,384 pixels.

#include <cstdint>
#include <optional>
#include <span>

#include "desktop/native/native_formats/conversions.h"

namespace desktop::native::native_formats {

// A decoded PNG becomes at most this: 16384 pixels per side and 256 MiB of
// bitmap, both checked before anything is allocated.
inline constexpr std::uint32_t kMaxBitmapSide = 16384;
inline constexpr std::uint64_t kMaxBitmapBytes = std::uint64_t{256} << 20;

// An 8-bit RGBA PNG of the bitmap. `pixel_offset` (a BMP file's own pixel
// position, counted from the bitmap's start) overrides the position that
// follows the colour table.
base::Result<Stored, NativeError> encode_dib_as_png(std::span<const std::uint8_t> dib, const DataLease& lease,
                                                    std::optional<std::uint64_t> pixel_offset = std::nullopt);

// A top-down 32-bit BI_RGB bitmap (40-byte header, then blue, green, red,
// straight alpha), preceded by a BMP file header when `with_file_header`.
base::Result<Stored, NativeError> decode_png_to_dib(const Stored& png, const DataLease& lease,
                                                    bool with_file_header = false);

}  // namespace desktop::native::native_formats
