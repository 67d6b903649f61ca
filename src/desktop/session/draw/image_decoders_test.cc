/*
 * Feeds the PNG, JPEG and WebP decoders pictures built in memory by the testing encoders and
 * compares the RGBA that comes back. Lossless pictures are checked against the bytes that went
 * into the encoder, lossy ones against what TurboJPEG and libwebp decode from the same file.
 * Limits are tested on both sides of the boundary where that matters, and refusals through the
 * error text. The tests share no state, so they can run in any order.
 */
#include "desktop/session/draw/image_decoders.h"

#include <gtest/gtest.h>

#include <chrono>

#include <turbojpeg.h>
#include <webp/decode.h>

#include "desktop/session/draw/testing/encode_images.h"

namespace desktop::session {
namespace {

using testing::Bytes;
using testing::PngColour;

TEST(DecodePngTest, EveryColourTypeBecomesRgba) {
  struct Case {
    PngColour colour;
    Bytes pixels;  // 2 x 1
    Bytes want;
    bool interlaced = false;
    // Spliced in before the pixels by with_chunks_before_pixels; left empty, the encoded file goes
    // to the decoder unchanged.
    std::vector<testing::PngChunk> chunks = {};
  };
  // The palette made by encode_png maps index i to grey (i, i, i), so indices 7 and 200 come out
  // as those grey levels with alpha 255.
  Case cases[] = {
      {PngColour::GreyAlpha, {10, 20, 30, 40}, {10, 10, 10, 20, 30, 30, 30, 40}},
      {PngColour::Grey, {10, 30}, {10, 10, 10, 255, 30, 30, 30, 255}},
      {PngColour::Rgb, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {PngColour::Rgba, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {PngColour::Palette, {7, 200}, {7, 7, 7, 255, 200, 200, 200, 255}},
      {PngColour::Rgb, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}, true},
      // tRNS makes grey level 10 transparent; gAMA (0.1) changes nothing.
      {PngColour::Grey,
       {10, 30},
       {10, 10, 10, 0, 30, 30, 30, 255},
       false,
       {{"gAMA", {0, 0, 0x27, 0x10}}, {"tRNS", {0, 10}}}},
  };
  for (const Case& c : cases) {
    auto image = decode_png(
        testing::with_chunks_before_pixels(testing::encode_png(2, 1, c.colour, c.pixels, c.interlaced), c.chunks));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->rgba.to_vector(), c.want) << static_cast<int>(c.colour);
  }
}

TEST(DecodePngTest, BrokenAndOversizedFilesFailWithAText) {
  Bytes png = testing::encode_png(64, 64, PngColour::Rgba, testing::test_pattern(64, 64));
  // Half the file is gone, including the end chunk, so the decoder must report an error rather
  // than return a partly filled picture.
  Bytes cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  auto truncated = decode_png(cut);
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(truncated.error().empty());
  EXPECT_FALSE(decode_png(Bytes{1, 2, 3}));
  // 4096 x 4096 RGBA is 64 MiB: just inside the limit; 4096 x 4097 is not.
  Bytes big = testing::encode_png(4096, 4097, PngColour::Grey, Bytes(4096u * 4097u, 0));
  // 4096 x 4097 x 4 is 67125248 bytes, one row of 16384 bytes over kPngMemoryLimit. The source is
  // one-channel grey, so the limit has to be applied to the RGBA output and not to the stored
  // pixels.
  auto over = decode_png(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "PNG too large");
  // With an expected size the header alone refuses the picture.
  auto wrong = decode_png(big, ImageLimits{.expected = ImageSize{4096, 4096}});
  // This picture breaks the output limit too, so getting the size text here pins the order: the
  // expected size is compared first.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "an image of 4096\u00d74097 for 4096\u00d74096");
}

// libpng inflates text chunks unless told to skip them: this half-megabyte
// file would have it inflate over 500 MB on the decoding thread (8 s under
// ASan here, against under a millisecond skipped).
TEST(DecodePngTest, CompressedTextIsSkippedUnread) {
  Bytes png = testing::png_with_compressed_text(64, std::size_t{8} << 20);
  // Guards the premise of the test: 64 chunks of 8 MiB make 512 MiB of text, yet the file itself
  // must stay small.
  ASSERT_LT(png.size(), 600'000u);
  auto start = std::chrono::steady_clock::now();
  auto image = decode_png(png);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->rgba.to_vector(), (Bytes{1, 2, 3, 255}));
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST(DecodeJpegTest, MatchesTurboJpegRgba) {
  // Neither 67 nor 45 is a multiple of 16, so the 4:2:0 blocks at the right and bottom edges are
  // only partly used.
  Bytes px = testing::test_pattern(67, 45);
  Bytes jpeg = testing::encode_jpeg(67, 45, px);
  auto image = decode_jpeg(jpeg);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 67u);
  ASSERT_EQ(image->height, 45u);
  Bytes want(67u * 45u * 4u);
  tjhandle tj = tjInitDecompress();
  // Pitch 0 means rows without padding, the layout the decoder promises. JPEG is lossy, so the
  // reference is TurboJPEG's own output and not `px`.
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), want.data(), 67, 0, 45, TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  EXPECT_EQ(image->rgba.to_vector(), want);
  for (std::size_t i = 3; i < want.size(); i += 4) ASSERT_EQ(image->rgba[i], 255);
}

TEST(DecodeJpegTest, AtMostOneHundredScans) {
  // 100 equals kMaxJpegScans and must still pass; 101 is the first count refused.
  auto hundred = decode_jpeg(testing::encode_progressive_jpeg(32, 24, 100));
  ASSERT_TRUE(hundred) << hundred.error();
  EXPECT_EQ(hundred->rgba.size(), 32u * 24u * 4u);
  EXPECT_EQ(hundred->rgba[0], hundred->rgba[1]);  // grey
  auto more = decode_jpeg(testing::encode_progressive_jpeg(32, 24, 101));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "JPEG with more than 100 scans");
}

TEST(DecodeJpegTest, BrokenFilesFailWithTheDecodersText) {
  EXPECT_EQ(decode_jpeg(Bytes{}).error(), "Empty input file");
  auto junk = decode_jpeg(Bytes{0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3});
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().empty());
  Bytes jpeg = testing::encode_jpeg(40, 30, testing::test_pattern(40, 30));
  // The sides are swapped, so both sizes have 1200 pixels: comparing areas alone would let this
  // through.
  auto wrong = decode_jpeg(jpeg, ImageLimits{.expected = ImageSize{30, 40}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "an image of 40\u00d730 for 30\u00d740");
}

TEST(DecodeWebpTest, AlphaKeptAndAbsentAlphaOpaque) {
  Bytes px = testing::test_pattern(9, 7);
  // Alpha runs 3, 7, 11 up to 251 and is never 0. That matters because libwebp's simple lossless
  // encoder may change the colour under fully transparent pixels, which would break the exact
  // comparison below.
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<std::uint8_t>(i);
  auto with_alpha = decode_webp(testing::encode_webp(9, 7, px, true));
  ASSERT_TRUE(with_alpha) << with_alpha.error();
  EXPECT_EQ(with_alpha->rgba.to_vector(), px);

  auto opaque = decode_webp(testing::encode_webp(9, 7, px, false));
  ASSERT_TRUE(opaque) << opaque.error();
  Bytes want = px;
  for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
  EXPECT_EQ(opaque->rgba.to_vector(), want);

  Bytes lossy = testing::encode_webp_lossy(9, 7, px);
  auto decoded = decode_webp(lossy);
  ASSERT_TRUE(decoded);
  int w = 0, h = 0;
  // libwebp allocates the reference picture, so it is released with WebPFree once compared.
  std::uint8_t* ref = WebPDecodeRGBA(lossy.data(), lossy.size(), &w, &h);
  EXPECT_EQ(decoded->rgba.to_vector(), Bytes(ref, ref + w * h * 4));
  WebPFree(ref);

  EXPECT_EQ(decode_webp(Bytes{1, 2, 3}).error(), "WebP: not enough data");
  Bytes cut = testing::encode_webp(9, 7, px, true);
  // The start of the file stays whole, so this reaches past the check that refuses the three-byte
  // input.
  cut.resize(cut.size() - 10);
  EXPECT_FALSE(decode_webp(cut));
}

}  // namespace
}  // namespace desktop::session
