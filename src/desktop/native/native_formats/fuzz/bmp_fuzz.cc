// BMP files and bare bitmaps as a local program may offer them.
#include <cstddef>
#include <cstdint>

#include "desktop/native/native_formats/conversions.h"
#include "desktop/native/native_formats/dib_png.h"

using namespace desktop::native::native_formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DataLease lease;
  std::span<const std::uint8_t> bytes(data, size);
  NativeFormat bmp{"image/bmp", "image/png", Representation::bmp};
  (void)store_native_bytes(bmp, bytes, lease);
  // The same bytes as a bitmap without its file header.
  (void)encode_dib_as_png(bytes, lease);
  return 0;
}
