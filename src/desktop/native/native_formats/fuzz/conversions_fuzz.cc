// The conversions between a format's native and session forms, with the
// bytes placed across the 64 KiB pieces the conversions read in, so that a
// UTF-8 sequence, a NUL or a chunk header meets a piece's end. Both text
// directions take exactly the UTF-8 without NUL that a check of the whole
// text takes (the native side after dropping trailing NULs) and keep it
// unchanged; a PNG is cut right after its IEND chunk; the same bytes stay
// the same store; a bitmap made from the session's PNG has the size its
// header declares. Nothing may crash or trip a sanitizer.
//
// Input: a byte that places the rest (bit 0: after a run of ASCII that ends
// 0 to 127 bytes before a piece's end, the next byte saying where) and the
// bytes themselves.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "desktop/native/native_formats/conversions.h"
#include "desktop/native/native_formats/dib_png.h"

using namespace desktop::native::native_formats;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::uint8_t> bytes_of(const Stored& store) {
  auto view = StoredFormat::map(store);
  require(view.has_value());
  auto b = view->bytes();
  return {b.begin(), b.end()};
}

bool text_without_nul(std::span<const std::uint8_t> b) {
  return std::find(b.begin(), b.end(), 0) == b.end() && base::is_utf8(b);
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  DataLease lease;
  std::vector<std::uint8_t> bytes;
  if (data[0] & 1) bytes.assign(kPieceBytes - data[1] % 128, 'a');
  bytes.insert(bytes.end(), data + 2, data + size);
  const std::span<const std::uint8_t> all(bytes);

  // The ASCII before the input decides nothing: only the input is checked
  // whole (the checks under test are the slow part of a run).
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  auto stripped = input;
  while (!stripped.empty() && stripped.back() == 0) stripped = stripped.first(stripped.size() - 1);
  const NativeFormat text{"UTF8_STRING", "text/plain", Representation::text};
  auto native_text = store_native_bytes(text, all, lease);
  require(native_text.has_value() == text_without_nul(stripped));
  if (native_text) {
    const auto kept = all.first(all.size() - (input.size() - stripped.size()));
    require(std::ranges::equal(bytes_of(*native_text), kept));
  }

  auto session_store = StoredFormat::from_bytes(all);
  if (!session_store) return 0;
  auto session_text = native_form_of(text, *session_store, lease);
  require(session_text.has_value() == text_without_nul(input));
  if (session_text) require(*session_text == *session_store);

  const NativeFormat bytes_format{"application/x-fuzz", "application/x-fuzz", Representation::bytes};
  auto same = native_form_of(bytes_format, *session_store, lease);
  require(same.has_value() && *same == *session_store);

  const NativeFormat png{"image/png", "image/png", Representation::png};
  auto native_png = store_native_bytes(png, all, lease);
  if (native_png) {
    const auto kept = bytes_of(*native_png);
    require(kept.size() >= 20 && kept.size() <= bytes.size());
    require(std::equal(kept.begin(), kept.end(), bytes.begin()));
    require(std::memcmp(kept.data() + kept.size() - 8, "IEND", 4) == 0);
  }

  const NativeFormat bmp{"image/bmp", "image/png", Representation::bmp};
  auto native_bmp = native_form_of(bmp, *session_store, lease);
  if (native_bmp) {
    const auto file = bytes_of(*native_bmp);
    require(file.size() >= 54 && file[0] == 'B' && file[1] == 'M' && le32(file, 2) == file.size());
    const std::uint32_t width = le32(file, 18), height = 0u - le32(file, 22);
    require(width >= 1 && width <= kMaxBitmapSide && height >= 1 && height <= kMaxBitmapSide);
    require(file.size() == 54 + std::uint64_t{width} * height * 4);
    // And back: the session's form of that bitmap is a PNG again.
    auto again = store_native_bytes(bmp, file, lease);
    require(again.has_value());
    require(store_native_bytes(png, bytes_of(*again), lease).has_value());
  }

  // A lease that ended stops every step.
  DataLease ended;
  ended.cancel();
  require(!store_native_bytes(text, all, ended) && !native_form_of(bmp, *session_store, ended));
  return 0;
}
