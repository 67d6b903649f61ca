/*
 * Drives decode_window_draw with hand-built draws and freshly encoded PNGs, checking error texts,
 * the variant produced and the budget's count while results live and after they are gone. Some
 * tests pass the result on to a CanvasMap and compare its pixels, which covers the handover from
 * decoder to canvas. Buffer addresses are compared to tell shared or swapped storage from a copy.
 */
#include "desktop/session/draw/decode_window_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "desktop/session/draw/testing/encode_images.h"

namespace desktop::session {
namespace {

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;
using testing::Bytes;

// The offsets 3 and 4 differ so that a mix-up of x and y shows; tests that compare whole canvases
// set them to 0.
v1::WindowDraw draw_of(v1::Encoding encoding, std::uint32_t w, std::uint32_t h, Bytes data = {}) {
  v1::WindowDraw d;
  d.frame_id = 1;
  d.window_id = 5;
  d.x = 3;
  d.y = 4;
  d.width = w;
  d.height = h;
  d.encoding = encoding;
  d.data = base::Bytes::from_vector(std::move(data));
  return d;
}

// Each call gets its own budget with the default limit, so no case fails because of bytes another
// one holds.
std::string error_of(const v1::WindowDraw& d) {
  auto r = decode_window_draw(d, DecodeBudget::create());
  return r ? std::string("ok") : r.error().cause;
}

TEST(DecodeWindowDrawTest, RectangleEncodingAndRawLengthAreChecked) {
  auto with_scaled = [](v1::WindowDraw d, std::uint32_t w, std::uint32_t h) {
    d.scaled_size = ::marquen::norla::virtualdesktop::v1::Size{w, h};
    return d;
  };
  struct Case {
    v1::WindowDraw draw;
    std::string want;
  };
  // 16384 is the longest side accepted and 16385 the first refused. Raw data for 10 x 10 must be
  // 10 * 10 * 4 = 400 bytes, so 399 fails. A scaled size with a zero side, such as 0 x 5, counts
  // as not set, and the draw's own size applies.
  Case cases[] = {
      {draw_of(v1::Encoding::Fill, 16384, 1), "ok"},
      {draw_of(v1::Encoding::Fill, 16385, 1), "the draw is empty or too large"},
      {draw_of(v1::Encoding::Copy, 1, 16385), "the draw is empty or too large"},
      {draw_of(v1::Encoding::Copy, 10, 0), "the draw is empty or too large"},
      {draw_of(v1::Encoding::Jpeg, 0, 10), "the draw is empty or too large"},
      {draw_of(v1::Encoding::Unspecified, 1, 1), "an encoding this participant did not ask for"},
      {draw_of(static_cast<v1::Encoding>(7), 1, 1), "an encoding this participant did not ask for"},
      {draw_of(static_cast<v1::Encoding>(8), 1, 1), "unknown encoding"},
      {draw_of(static_cast<v1::Encoding>(-1), 1, 1), "unknown encoding"},
      {draw_of(v1::Encoding::Raw, 10, 10, Bytes(399)), "raw data of the wrong length"},
      {draw_of(v1::Encoding::Raw, 10, 10, Bytes(400)), "ok"},
      {with_scaled(draw_of(v1::Encoding::Raw, 10, 10, Bytes(400)), 5, 5), "an image of 10\u00d710 for 5\u00d75"},
      {with_scaled(draw_of(v1::Encoding::Raw, 10, 10, Bytes(400)), 0, 5), "ok"},
      {draw_of(v1::Encoding::Png, 4, 4, Bytes{1, 2, 3}), "not ok"},
  };
  for (const Case& c : cases) {
    std::string got = error_of(c.draw);
    // The decoder's own text is not pinned for broken data, only that the draw fails.
    if (c.want == "not ok") {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, c.want) << c.draw.width << "x" << c.draw.height << " encoding "
                             << static_cast<int>(c.draw.encoding);
    }
  }
}

TEST(DecodeWindowDrawTest, CopyFillAndRawBecomeTheirCanvasDraws) {
  auto budget = DecodeBudget::create();
  v1::WindowDraw fill = draw_of(v1::Encoding::Fill, 4, 2);
  fill.fill_pixel = 0x11223344;
  auto f = decode_window_draw(fill, budget);
  ASSERT_TRUE(f);
  const auto& fd = std::get<decoded::Fill>(*f);
  // The highest byte of fill_pixel comes first: 0x11223344 becomes 0x11, 0x22, 0x33, 0x44.
  EXPECT_EQ(fd.pixel, (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ((std::array{fd.x, fd.y, fd.width, fd.height}), (std::array<std::uint32_t, 4>{3, 4, 4, 2}));

  // The data bytes have no use in a copy and must not make it fail.
  v1::WindowDraw copy = draw_of(v1::Encoding::Copy, 7, 8, Bytes{1, 2, 3});
  copy.source_x = 9;
  copy.source_y = 10;
  auto c = decode_window_draw(copy, budget);
  ASSERT_TRUE(c);
  const auto& cd = std::get<decoded::Copy>(*c);
  EXPECT_EQ((std::array{cd.x, cd.y, cd.width, cd.height, cd.source_x, cd.source_y}),
            (std::array<std::uint32_t, 6>{3, 4, 7, 8, 9, 10}));

  // A raw picture shares the draw's bytes and counts against the budget
  // while it is held.
  v1::WindowDraw raw = draw_of(v1::Encoding::Raw, 2, 2, Bytes(16, 0xAB));
  {
    auto r = decode_window_draw(raw, budget);
    ASSERT_TRUE(r);
    const auto& rd = std::get<decoded::Pixels>(*r);
    EXPECT_EQ(rd.pixels.data(), raw.data.data());
    EXPECT_EQ(rd.source_width, 2u);
    // 2 x 2 pixels of 4 bytes each.
    EXPECT_EQ(budget->in_use(), 16u);
  }
  // `raw` still owns its message bytes here; the charge follows the decoded slice, which went with
  // `r`.
  EXPECT_EQ(budget->in_use(), 0u);
}

// The fill of the road of one frame: a 4 x 2 window filled 0xFF0000FF.
TEST(DecodeWindowDrawTest, AFillReachesTheCanvasAsRedPixels) {
  v1::WindowDraw fill = draw_of(v1::Encoding::Fill, 4, 2);
  fill.x = 0;
  fill.y = 0;
  fill.fill_pixel = 0xFF0000FF;
  auto d = decode_window_draw(fill, DecodeBudget::create());
  ASSERT_TRUE(d);
  CanvasMap map;
  ASSERT_TRUE(map.write_draws(5, 4, 2, 0, {*d}));
  Bytes want;
  // 4 x 2 makes 8 pixels of 4 bytes.
  for (int i = 0; i < 8; ++i) want.insert(want.end(), {0xFF, 0x00, 0x00, 0xFF});
  EXPECT_EQ(map.canvas_for_window(5)->lock()->pixels, want);
}

TEST(DecodeWindowDrawTest, ScaledPicturesAreDecodedAtTheirOwnSize) {
  Bytes px = testing::test_pattern(8, 6);
  // The draw covers 16 x 12 on the canvas while its PNG holds 8 x 6. Decoding does not stretch, so
  // the pixels must come out exactly as they were encoded.
  v1::WindowDraw d = draw_of(v1::Encoding::Png, 16, 12, testing::encode_png(8, 6, testing::PngColour::Rgba, px));
  d.scaled_size = ::marquen::norla::virtualdesktop::v1::Size{8, 6};
  auto r = decode_window_draw(d, DecodeBudget::create());
  ASSERT_TRUE(r) << r.error().text();
  const auto& p = std::get<decoded::Pixels>(*r);
  EXPECT_EQ((std::array{p.width, p.height, p.source_width, p.source_height}),
            (std::array<std::uint32_t, 4>{16, 12, 8, 6}));
  EXPECT_EQ(p.pixels.to_vector(), px);
  // Without scaled_size the same picture is the wrong size, and that is
  // found before any pixel is decoded.
  d.scaled_size.reset();
  EXPECT_EQ(error_of(d), "an image of 8\u00d76 for 16\u00d712");
}

// Claimed sizes cost nothing until they fit the session's budget.
TEST(DecodeWindowDrawTest, DecodedBytesKeepToTheBudget) {
  // Room for two pictures of 10 * 10 * 4 = 400 bytes but not for a third, since 800 + 400 exceeds
  // 1000. The raw picture counts just as the decoded one does.
  auto budget = DecodeBudget::create(1000);
  Bytes px = testing::test_pattern(10, 10);
  v1::WindowDraw png = draw_of(v1::Encoding::Png, 10, 10, testing::encode_png(10, 10, testing::PngColour::Rgba, px));
  v1::WindowDraw raw = draw_of(v1::Encoding::Raw, 10, 10, px);
  auto first = decode_window_draw(png, budget);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget->in_use(), 400u);
  auto second = decode_window_draw(raw, budget);
  ASSERT_TRUE(second);
  auto third = decode_window_draw(png, budget);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "a draw cannot be decoded: " + std::string(kDecodeBudgetSpent));
  // Assigning an error destroys the first picture, which returns its 400 bytes and leaves those of
  // `second`.
  first = base::make_unexpected(DrawDecodeError{"dropped"});
  EXPECT_EQ(budget->in_use(), 400u);
  // The temporary result dies with this statement, so the count is back at 400 on the next line.
  EXPECT_TRUE(decode_window_draw(png, budget));
  EXPECT_EQ(budget->in_use(), 400u);
}

// A picture that covers its canvas becomes the canvas's pixels without a
// copy; the canvas's old bytes go back to the decoder's pool, and later
// draws, a picture decoded into those bytes included, land on the right ones.
TEST(DecodeWindowDrawTest, AWholeCanvasPictureIsTakenAndLaterDrawsLandOnIt) {
  constexpr std::uint32_t kW = 8, kH = 6;
  auto budget = DecodeBudget::create();
  CanvasMap map;
  // Encodes the pattern XORed with `seed`, so that each picture differs, and returns the decoded
  // draw with the pixels it must show. The position is reset to 0, 0 because only a draw that
  // covers the canvas can be taken.
  auto whole = [&](std::uint8_t seed) {
    Bytes px = testing::test_pattern(kW, kH);
    for (auto& b : px) b = static_cast<std::uint8_t>(b ^ seed);
    v1::WindowDraw d = draw_of(v1::Encoding::Png, kW, kH, testing::encode_png(kW, kH, testing::PngColour::Rgba, px));
    d.x = 0;
    d.y = 0;
    auto r = decode_window_draw(d, budget);
    EXPECT_TRUE(r) << r.error().text();
    return std::pair{std::move(*r), px};
  };
  // Paints the same rectangle into `want` as the returned fill describes, keeping the expected
  // canvas in step with the draws. The pixel at column i, row j starts at byte (j * 8 + i) * 4.
  auto red_fill = [](Bytes& want, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t j = y; j < y + h; ++j) {
      for (std::uint32_t i = x; i < x + w; ++i) {
        std::copy_n(std::array<std::uint8_t, 4>{0xFF, 0, 0, 0xFF}.begin(), 4, want.begin() + (j * kW + i) * 4);
      }
    }
    return decoded::Fill{.x = x, .y = y, .width = w, .height = h, .pixel = {0xFF, 0, 0, 0xFF}};
  };
  // This copies the pixels for comparison; canvas_data gives the address of the live vector
  // instead.
  auto canvas = [&] { return map.canvas_for_window(5)->lock()->pixels; };
  auto canvas_data = [&] { return map.canvas_for_window(5)->lock()->pixels.data(); };

  // The picture, then a fill over it, in one frame.
  auto [first, want] = whole(0);
  // Swapping vectors keeps their heap blocks, so this address identifies the storage after the
  // canvas has taken it.
  const std::uint8_t* decoded_at = std::get<decoded::Pixels>(first).pixels.data();
  std::vector<DecodedDraw> frame;
  frame.push_back(std::move(first));
  frame.push_back(red_fill(want, 2, 1, 3, 2));
  ASSERT_TRUE(map.write_draws(5, kW, kH, 0, std::move(frame)));
  EXPECT_EQ(canvas_data(), decoded_at);
  EXPECT_EQ(canvas(), want);
  // The canvas now owns the decoded vector outright; the Held that carried the charge is gone, and
  // its destructor pooled the canvas's old one.
  EXPECT_EQ(budget->in_use(), 0u);

  // A picture decoded into the canvas's old bytes, held elsewhere too: the
  // canvas copies it, and the other holder's bytes stay as decoded.
  auto [second, second_px] = whole(0x5A);
  DecodedDraw kept = second;
  ASSERT_TRUE(map.write_draws(5, kW, kH, 0, {std::move(second)}));
  // The address is unchanged because the canvas wrote into its own vector and left the shared one
  // alone.
  EXPECT_EQ(canvas_data(), decoded_at);
  EXPECT_EQ(canvas(), second_px);
  Bytes filled = second_px;
  ASSERT_TRUE(map.write_draws(5, kW, kH, 0, {red_fill(filled, 0, 0, 1, 1)}));
  EXPECT_EQ(canvas(), filled);
  EXPECT_EQ(std::get<decoded::Pixels>(kept).pixels.to_vector(), second_px);

  // Once nobody else holds it a picture is taken again, and a fill lands on
  // the taken bytes.
  kept = decoded::Fill{};
  auto [third, third_px] = whole(0x33);
  const std::uint8_t* third_at = std::get<decoded::Pixels>(third).pixels.data();
  frame.clear();
  frame.push_back(std::move(third));
  // Pixel 7, 5 is the last of the 8 x 6 canvas: it starts at byte (5 * 8 + 7) * 4 = 188 of 192.
  frame.push_back(red_fill(third_px, 7, 5, 1, 1));
  ASSERT_TRUE(map.write_draws(5, kW, kH, 0, std::move(frame)));
  EXPECT_EQ(canvas_data(), third_at);
  EXPECT_EQ(canvas(), third_px);
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(DecodeBudgetTest, ReleasedBuffersAreReusedWithinThePoolLimit) {
  auto budget = DecodeBudget::create();
  const std::uint8_t* first = nullptr;
  {
    auto a = budget->allocate(1000);
    ASSERT_TRUE(a);
    first = a->data();
    base::Bytes frozen = std::move(*a).freeze();
    EXPECT_EQ(budget->in_use(), 1000u);
  }
  EXPECT_EQ(budget->in_use(), 0u);
  // The released vector was pooled, so the same size gets the same address back. While `b` holds
  // it the pool has nothing for `c`, which needs new memory.
  auto b = budget->allocate(1000);
  EXPECT_EQ(b->data(), first);
  auto c = budget->allocate(1000);
  EXPECT_NE(c->data(), first);
  // Larger than the pool keeps: freed, not kept.
  { auto big = budget->allocate(DecodeBudget::kMaxPooledBytes + 1); }
  // `b` and `c` hold 1000 bytes each; the large buffer's charge was returned even though its
  // memory was not kept.
  EXPECT_EQ(budget->in_use(), 2000u);
}

}  // namespace
}  // namespace desktop::session
