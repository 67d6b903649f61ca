/*
 * Checks both conversions between bitmaps and PNG on tiny inputs built in memory. Dib assembles
 * the bytes of a bitmap field by field, encode_dib_as_png turns them into a PNG, and rgba_of
 * decodes that with the session's own decoder, so expected values are plain RGBA. The refusal
 * tests require invalid_data itself and not just some failure. The other direction inspects header
 * bytes at fixed offsets, then sends a BMP file back through store_native_bytes.
 */
#include "desktop/native/native_formats/dib_png.h"

#include <gtest/gtest.h>

#include "desktop/native/native_formats/testing/png_fixtures.h"
#include "desktop/session/draw/image_decoders.h"

namespace desktop::native::native_formats {
namespace {

using Pixels = std::vector<std::uint8_t>;

// Writes the low `bytes` bytes of v, lowest first: 40 over four bytes becomes 40, 0, 0, 0. The
// buffer must already reach at + bytes, since indexing doesn't grow it.
void put(Pixels& b, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Dib {
  std::uint32_t header = 40;
  std::int32_t width = 1, height = 1;
  std::uint16_t planes = 1, bits = 24;
  std::uint32_t compression = 0, clr_used = 0;
  std::vector<std::uint32_t> masks;  // red, green, blue[, alpha] for bit fields
  std::vector<std::uint32_t> table;  // 0x00RRGGBB
  Pixels pixels;                     // rows as stored
  // Header fields not written here stay zero. A negative height keeps its two's complement bits
  // through the cast, which is how a top-down bitmap is declared.
  Pixels bytes() const {
    Pixels b(header, 0);
    put(b, 0, header, 4), put(b, 4, static_cast<std::uint32_t>(width), 4), put(b, 8, static_cast<std::uint32_t>(height), 4);
    put(b, 12, planes, 2), put(b, 14, bits, 2), put(b, 16, compression, 4), put(b, 32, clr_used, 4);
    for (std::size_t i = 0; i < masks.size(); ++i) {
      // A mask goes inside the header when the header is long enough, otherwise right after it.
      // With 124 bytes all four fit at offsets 40 to 52; with 40 bytes even the first would need
      // 44, so it is appended.
      if (header >= 40 + 4 * (i + 1)) {
        put(b, 40 + 4 * i, masks[i], 4);
      } else {
        b.resize(b.size() + 4), put(b, b.size() - 4, masks[i], 4);
      }
    }
    for (auto c : table) b.resize(b.size() + 4), put(b, b.size() - 4, c, 4);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
  }
};

// The RGBA of the encoded PNG.
Pixels rgba_of(const base::Result<Stored, NativeError>& png) {
  EXPECT_TRUE(png.has_value()) << (png ? "" : std::string(error_name(png.error())));
  // A failed encoding is already recorded above; the empty result then also fails the caller's
  // comparison without touching a missing value.
  if (!png) return {};
  auto view = StoredFormat::map(*png);
  auto image = session::decode_png(view->bytes());
  EXPECT_TRUE(image.has_value());
  return image ? Pixels(image->rgba.begin(), image->rgba.end()) : Pixels{};
}

// Some expected values by hand: the 16-bit word 0x0421 holds 1 in each 5-bit field, which widens
// to 8. In the 24-bit 2x2 case a row is 6 bytes padded to 8, and the second stored row comes out
// first. The 4-bit byte 0x12 gives entries 1 and 2, and 0x40 at 1 bit gives entries 0 and 1.
TEST(DibToPng, PixelDepthsMasksAndRowOrder) {
  DataLease lease;
  struct Case {
    const char* what;
    Dib dib;
    Pixels rgba;
  } cases[] = {
      {"16-bit 5-5-5", {.width = 2, .bits = 16, .pixels = {0xFF, 0x7F, 0x21, 0x04}},
       {255, 255, 255, 255, 8, 8, 8, 255}},
      {"bottom-up 24-bit 2x2",
       {.width = 2, .height = 2, .bits = 24, .pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
       {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
      {"top-down keeps its order",
       {.width = 1, .height = -2, .bits = 24, .pixels = {1, 2, 3, 0, 4, 5, 6, 0}},
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"32-bit BI_RGB is opaque", {.bits = 32, .pixels = {1, 2, 3, 4}}, {3, 2, 1, 255}},
      {"V5 bit fields keep alpha",
       {.header = 124, .bits = 32, .compression = 3,
        .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, .pixels = {1, 2, 3, 4}},
       {3, 2, 1, 4}},
      {"4-bit width 3: high, low, next high",
       {.width = 3, .bits = 4, .clr_used = 3, .table = {0x000000, 0x102030, 0x405060}, .pixels = {0x12, 0x00, 0, 0}},
       {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255, 0, 0, 0, 255}},
      {"1-bit with clrUsed 0 has two entries",
       {.width = 2, .bits = 1, .table = {0x000000, 0xFFFFFF}, .pixels = {0x40, 0, 0, 0}},
       {0, 0, 0, 255, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = c.dib.bytes();
    EXPECT_EQ(rgba_of(encode_dib_as_png(bytes, lease)), c.rgba);
  }
}

TEST(DibToPng, RefusesWhatTheHeaderDoesNotAllow) {
  DataLease lease;
  Dib ok{.width = 2, .bits = 8, .clr_used = 2, .table = {0, 0xFFFFFF}, .pixels = {0, 1, 0, 0}};
  // The unchanged bitmap has to encode, so that each refusal built from it below is due to its
  // single change.
  ASSERT_TRUE(encode_dib_as_png(ok.bytes(), lease).has_value());
  auto variant = [&](auto change) {
    Dib d = ok;
    change(d);
    return d.bytes();
  };
  std::vector<std::pair<const char*, Pixels>> bad = {
      {"palette index 5 of 2", variant([](Dib& d) { d.pixels = {5, 0, 0, 0}; })},
      {"2 bits", variant([](Dib& d) { d.bits = 2; })},
      {"RLE8", variant([](Dib& d) { d.compression = 1; })},
      {"two planes", variant([](Dib& d) { d.planes = 2; })},
      {"zero height", variant([](Dib& d) { d.height = 0; })},
      {"pixels short of the stride", variant([](Dib& d) { d.pixels.pop_back(); })},
      {"header longer than the block", [&] {
         // The block is 52 bytes (40 header, 8 table, 4 pixels), so the header claims 53.
         auto b = ok.bytes();
         put(b, 0, static_cast<std::uint32_t>(b.size() + 1), 4);
         return b;
       }()},
      {"too short", Pixels(19, 0)},
  };
  for (const auto& [what, bytes] : bad) {
    auto r = encode_dib_as_png(bytes, lease);
    // Must stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error(), NativeError::invalid_data) << what;
  }
}

TEST(PngToDib, GreyPixelWidensAndTheHeaderIsTopDown) {
  DataLease lease;
  auto png = testing::encode_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {{7}});
  auto store = *StoredFormat::from_bytes(png);
  auto dib = decode_png_to_dib(store, lease);
  ASSERT_TRUE(dib.has_value());
  auto view = StoredFormat::map(*dib);
  auto b = view->bytes();
  // 40 header bytes plus one pixel of 4.
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(Pixels(b.end() - 4, b.end()), (Pixels{7, 7, 7, 0xFF}));
  // Height -1 means one row, stored top-down.
  EXPECT_EQ(static_cast<std::int32_t>(b[8] | (b[9] << 8) | (b[10] << 16) | (b[11] << 24)), -1);
  EXPECT_EQ(b[14], 32);

  // As a BMP file the same bitmap follows a 14-byte header that a reader
  // turns back into the pixel.
  auto bmp = decode_png_to_dib(store, lease, true);
  ASSERT_TRUE(bmp.has_value());
  auto bmp_view = StoredFormat::map(*bmp);
  ASSERT_EQ(bmp_view->bytes().size(), 58u);
  EXPECT_EQ(bmp_view->bytes()[0], 'B');
  // The file size, 14 + 40 + 4, and below it the pixel offset, 14 + 40. Both are under 256, so
  // checking the lowest byte is enough.
  EXPECT_EQ(bmp_view->bytes()[2], 58);
  EXPECT_EQ(bmp_view->bytes()[10], 54);
  NativeFormat bmp_format{"image/bmp", "image/png", Representation::bmp};
  EXPECT_EQ(rgba_of(store_native_bytes(bmp_format, bmp_view->bytes(), lease)), (Pixels{7, 7, 7, 0xFF}));
}

TEST(PngToDib, OversizedDeclarationsAreRefusedBeforeDecoding) {
  DataLease lease;
  // 30000 per side is over the side limit; 16000 x 16000 is within it but
  // its bitmap is near 1 GiB.
  for (auto side : {30000u, 16000u}) {
    // 16000 x 16000 x 4 is 1,024,000,000 bytes against a bound of 268,435,456, so each side length
    // trips a different limit.
    auto store = *StoredFormat::from_bytes(testing::png_header_only(side, side));
    auto r = decode_png_to_dib(store, lease);
    ASSERT_FALSE(r.has_value()) << side;
    EXPECT_EQ(r.error(), NativeError::invalid_data);
  }
}

}  // namespace
}  // namespace desktop::native::native_formats
