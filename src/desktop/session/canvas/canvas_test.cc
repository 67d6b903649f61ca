/*
 * Drives the canvas map through its public calls and compares pixels, damage and budget with
 * values worked out by hand. Each test delivers draws with write_draws, then copies the canvas out
 * and checks the copy. Sizing a canvas adds a damage rectangle of its own, so tests that look at
 * the damage of later draws empty the list first. The cases cover sizing, clipping, overlapping
 * copies, scaling, the damage limit, removal and the memory limits.
 */
#include "desktop/session/canvas/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace desktop::session {
namespace {

using Pixels = std::vector<std::uint8_t>;

decoded::Fill fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                   std::array<std::uint8_t, 4> px = {1, 2, 3, 4}) {
  return {.x = x, .y = y, .width = w, .height = h, .pixel = px};
}

// Leaves `storage` null, so these images have no storage to hand over and their pixels have to be
// copied or scaled in.
decoded::Pixels image(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t sw,
                      std::uint32_t sh, Pixels px) {
  return {.pixels = base::Bytes::from_vector(std::move(px)),
          .x = x, .y = y, .width = w, .height = h, .source_width = sw, .source_height = sh};
}

std::vector<DecodedDraw> draws(std::initializer_list<DecodedDraw> list) { return list; }

// The temporary lock lasts until the end of the return expression, so the whole canvas is copied
// under it. The result is independent of later writes.
Canvas snapshot(const CanvasMap& map, std::uint64_t window) {
  CanvasHandle h = map.canvas_for_window(window);
  EXPECT_NE(h, nullptr);
  return *h->lock();
}

// Pixel (x, y) of a canvas as 4 bytes.
std::array<std::uint8_t, 4> at(const Canvas& c, std::uint32_t x, std::uint32_t y) {
  // Widened before multiplying, so the row product is not computed in 32 bits. In a canvas 100
  // wide, (99, 0) starts at byte 396.
  std::size_t o = (std::size_t{y} * c.width + x) * 4;
  return {c.pixels[o], c.pixels[o + 1], c.pixels[o + 2], c.pixels[o + 3]};
}

TEST(CanvasTest, FirstDeliveryMakesAZeroedCanvasOfTheRecordedSize) {
  CanvasMap map;
  ASSERT_TRUE(map.write_draws(5, 4, 2, 7, draws({fill(0, 0, 4, 2, {0xFF, 0, 0, 0xFF})})));
  Canvas c = snapshot(map, 5);
  EXPECT_EQ(c.width, 4u);
  EXPECT_EQ(c.height, 2u);
  EXPECT_EQ(c.resize_counter, 7u);
  Pixels red;
  for (int i = 0; i < 8; ++i) red.insert(red.end(), {0xFF, 0, 0, 0xFF});
  EXPECT_EQ(c.pixels, red);
  // The first rectangle comes from creating the canvas and the second from the fill. Equal
  // rectangles are not merged.
  EXPECT_EQ(c.damage, (std::vector<DamageRect>{{0, 0, 4, 2}, {0, 0, 4, 2}}));

  ASSERT_TRUE(map.write_draws(6, 3, 3, 1, {}));
  Canvas empty = snapshot(map, 6);
  // 3 * 3 pixels of 4 bytes make 36, all zero because nothing was drawn.
  EXPECT_EQ(empty.pixels, Pixels(36, 0));
  EXPECT_EQ(empty.damage, (std::vector<DamageRect>{{0, 0, 3, 3}}));
}

TEST(CanvasTest, ResizeCounterAndResizeRule) {
  CanvasMap map;
  ASSERT_TRUE(map.write_draws(1, 100, 50, 5, draws({fill(0, 0, 100, 50, {9, 9, 9, 9})})));
  // Same size, lower counter: the counter stays.
  ASSERT_TRUE(map.write_draws(1, 100, 50, 3, {}));
  EXPECT_EQ(snapshot(map, 1).resize_counter, 5u);
  // Same size, higher counter: taken, pixels kept.
  ASSERT_TRUE(map.write_draws(1, 100, 50, 6, {}));
  EXPECT_EQ(snapshot(map, 1).resize_counter, 6u);
  // Another size with a lower counter: lowered and resized, keeping the
  // top-left 100 x 40 block.
  map.canvas_for_window(1)->lock()->damage.clear();
  ASSERT_TRUE(map.write_draws(1, 120, 40, 2, {}));
  Canvas c = snapshot(map, 1);
  EXPECT_EQ(c.resize_counter, 2u);
  EXPECT_EQ(c.width, 120u);
  EXPECT_EQ(c.height, 40u);
  // The list was emptied before the resize, so this one rectangle comes from the resize itself,
  // and it covers the kept block too.
  EXPECT_EQ(c.damage, (std::vector<DamageRect>{{0, 0, 120, 40}}));
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 120; ++x) {
      auto want = x < 100 ? std::array<std::uint8_t, 4>{9, 9, 9, 9} : std::array<std::uint8_t, 4>{0, 0, 0, 0};
      ASSERT_EQ(at(c, x, y), want) << x << "," << y;
    }
  }
}

TEST(CanvasTest, DrawsAreClippedToTheCanvas) {
  CanvasMap map;
  ASSERT_TRUE(map.write_draws(1, 100, 100, 0, {}));
  map.canvas_for_window(1)->lock()->damage.clear();
  // The fill at (90, 90) loses half of each side, and those starting at 100 lie just outside. The
  // huge values catch 32-bit sums: 99 + 4294967295 wraps to 98, left of the start, although one
  // pixel is still to be drawn. The copy has its source outside the canvas and so has nothing to
  // read.
  ASSERT_TRUE(map.write_draws(1, 100, 100, 0,
                              draws({fill(90, 90, 20, 20), fill(100, 0, 5, 5), fill(0, 100, 5, 5),
                                     fill(4294967295u, 0, 4294967295u, 1), fill(99, 0, 4294967295u, 1),
                                     decoded::Copy{.x = 0, .y = 0, .width = 5, .height = 5, .source_x = 100,
                                                   .source_y = 0},
                                     image(98, 99, 4, 4, 4, 4, Pixels(64, 7))})));
  Canvas c = snapshot(map, 1);
  // Three of the seven draws touch the canvas. The others leave no damage, not even an empty
  // rectangle.
  EXPECT_EQ(c.damage, (std::vector<DamageRect>{{90, 90, 10, 10}, {99, 0, 1, 1}, {98, 99, 2, 1}}));
  // The first fill and the image both cover this pixel; the later draw wins.
  EXPECT_EQ(at(c, 99, 99), (std::array<std::uint8_t, 4>{7, 7, 7, 7}));
  EXPECT_EQ(at(c, 90, 90), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(at(c, 89, 90), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(c, 99, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// Copies of overlapping areas come out as if read from an untouched snapshot.
TEST(CanvasTest, OverlappingCopiesScrollBothWays) {
  struct Case {
    std::uint32_t x, y, sx, sy;
  };
  // Down, up, right, left and both diagonals, since a copy order that suits one direction
  // overwrites unread source pixels in the opposite one. The largest start is 2, so the 6 x 6
  // block still fits in 8 x 8 and nothing is clipped.
  for (Case k : {Case{0, 1, 0, 0}, Case{0, 0, 0, 1}, Case{1, 0, 0, 0}, Case{0, 0, 1, 0}, Case{2, 2, 1, 1}, Case{1, 1, 2, 2}}) {
    CanvasMap map;
    Pixels px(8 * 8 * 4);
    // 7 is odd, so the 256 bytes of the image all differ and a single misplaced byte shows.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_TRUE(map.write_draws(1, 8, 8, 0, draws({image(0, 0, 8, 8, 8, 8, px)})));
    ASSERT_TRUE(map.write_draws(
        1, 8, 8, 0, draws({decoded::Copy{.x = k.x, .y = k.y, .width = 6, .height = 6, .source_x = k.sx, .source_y = k.sy}})));
    Canvas c = snapshot(map, 1);
    Pixels want = px;
    for (std::uint32_t j = 0; j < 6; ++j) {
      for (std::uint32_t i = 0; i < 6 * 4; ++i) {
        // Reads from the untouched `px` and not from `want`, which makes this the snapshot result
        // whatever the overlap.
        want[((k.y + j) * 8 + k.x) * 4 + i] = px[((k.sy + j) * 8 + k.sx) * 4 + i];
      }
    }
    EXPECT_EQ(c.pixels, want) << k.x << "," << k.y << " from " << k.sx << "," << k.sy;
    // Sizing the canvas and drawing the image left earlier entries, so only the last one belongs
    // to the copy.
    EXPECT_EQ(c.damage.back(), (DamageRect{k.x, k.y, 6, 6}));
  }
}

TEST(CanvasTest, ImagesOfAnotherSizeAreScaledBilinearlyCentreAligned) {
  CanvasMap map;
  // 2 x 1 (0 then 255 in every channel) to 4 x 1: samples at -0.25 (clamped
  // to 0), 0.25, 0.75 and 1.25 (clamped to 1).
  Pixels two = {0, 0, 0, 0, 255, 255, 255, 255};
  // Output x samples the source at (x + 0.5) * 2 / 4 - 0.5, so x = 1 gives 0.25 and a value of
  // 0.25 * 255 = 63.75, rounded to 64.
  ASSERT_TRUE(map.write_draws(1, 4, 2, 0, draws({image(0, 0, 4, 1, 2, 1, two)})));
  Canvas c = snapshot(map, 1);
  EXPECT_EQ(at(c, 0, 0)[0], 0);
  EXPECT_EQ(at(c, 1, 0)[0], 64);  // 63.75
  EXPECT_EQ(at(c, 2, 0)[0], 191);  // 191.25
  EXPECT_EQ(at(c, 3, 0)[3], 255);

  // A 1 x 1 image fills its rectangle.
  ASSERT_TRUE(map.write_draws(1, 4, 2, 0, draws({image(1, 0, 3, 2, 1, 1, {10, 20, 30, 40})})));
  c = snapshot(map, 1);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 1; x < 4; ++x) EXPECT_EQ(at(c, x, y), (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
  }

  // 50 x 50 into 100 x 100: a clipped draw gives the same pixels as the
  // corresponding part of the whole one.
  Pixels src(50 * 50 * 4);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 5));
  CanvasMap whole_map;
  ASSERT_TRUE(whole_map.write_draws(1, 100, 100, 0, draws({image(0, 0, 100, 100, 50, 50, src)})));
  CanvasMap clipped_map;
  // The canvas cuts the draw to 60 x 70, but the scale must still come from the full 100 x 100.
  // Taking it from the visible part would shift the samples.
  ASSERT_TRUE(clipped_map.write_draws(1, 60, 70, 0, draws({image(0, 0, 100, 100, 50, 50, src)})));
  Canvas whole = snapshot(whole_map, 1);
  Canvas part = snapshot(clipped_map, 1);
  for (std::uint32_t y = 0; y < 70; ++y) {
    for (std::uint32_t x = 0; x < 60; ++x) ASSERT_EQ(at(part, x, y), at(whole, x, y));
  }
  // Output pixel (1, 1) samples source (0.25, 0.25).
  for (int ch = 0; ch < 4; ++ch) {
    auto p = [&](int x, int y) { return static_cast<float>(src[(y * 50 + x) * 4 + ch]); };
    // (1 + 0.5) * 50 / 100 - 0.5 = 0.25 on both axes, so the nearer column and row weigh 0.75 and
    // the next ones 0.25.
    float v = (p(0, 0) * 0.75f + p(1, 0) * 0.25f) * 0.75f + (p(0, 1) * 0.75f + p(1, 1) * 0.25f) * 0.25f;
    EXPECT_EQ(at(whole, 1, 1)[ch], static_cast<std::uint8_t>(std::round(v)));
  }
}

TEST(CanvasTest, The65thDamageRectangleCollapsesTheList) {
  CanvasMap map;
  ASSERT_TRUE(map.write_draws(1, 200, 200, 0, {}));
  map.canvas_for_window(1)->lock()->damage.clear();
  std::vector<DecodedDraw> list;
  // A diagonal of single pixels from (10, 20) to (73, 83), exactly as many as the list holds.
  for (std::uint32_t i = 0; i < 64; ++i) list.push_back(fill(10 + i, 20 + i, 1, 1));
  ASSERT_TRUE(map.write_draws(1, 200, 200, 0, list));
  EXPECT_EQ(snapshot(map, 1).damage.size(), 64u);
  ASSERT_TRUE(map.write_draws(1, 200, 200, 0, draws({fill(5, 100, 2, 2)})));
  // The box spans x from 5 to 74 and y from 20 to 102, the far edges being exclusive, which gives
  // 69 x 82. The new rectangle is part of it.
  EXPECT_EQ(snapshot(map, 1).damage, (std::vector<DamageRect>{{5, 20, 69, 82}}));
}

TEST(CanvasTest, LookupAndRemoval) {
  CanvasMap map;
  EXPECT_EQ(map.canvas_for_window(3), nullptr);
  ASSERT_TRUE(map.write_draws(3, 2, 2, 0, {}));
  CanvasHandle held = map.canvas_for_window(3);
  map.remove_canvas(3);
  // Removing an id that is already gone does nothing.
  map.remove_canvas(3);
  EXPECT_EQ(map.canvas_for_window(3), nullptr);
  // The held handle keeps the 2 * 2 * 4 bytes readable after the map has dropped the canvas.
  EXPECT_EQ(held->lock()->pixels.size(), 16u);
}

// The peer chooses window sizes: a canvas past the limits fails that window
// with a value and allocates nothing.
TEST(CanvasTest, CanvasesAreCappedPerSideAndPerSession) {
  CanvasMap map;
  auto huge = map.write_draws(1, 65535, 65535, 0, draws({fill(0, 0, 10, 10)}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(canvas_error_text(huge.error()), "the window is too large for a canvas");
  EXPECT_EQ(map.canvas_for_window(1), nullptr);
  EXPECT_EQ(map.bytes_in_use(), 0u);
  // One past the side limit fails and the limit itself passes, however small the other side is.
  ASSERT_FALSE(map.write_draws(1, 16385, 1, 0, {}));
  ASSERT_TRUE(map.write_draws(1, 16384, 1, 0, {}));
  // Within the side limit but past the session's budget.
  EXPECT_EQ(map.write_draws(2, 16384, 16384, 0, {}).error(), CanvasError::OverBudget);
  // 16384 * 16384 * 4 bytes is 1 GiB, twice the default budget. The refused canvas leaves nothing
  // reserved, so only the first one counts.
  EXPECT_EQ(map.bytes_in_use(), 16384u * 4);

  CanvasMap small(CanvasLimits{.max_side = 16384, .max_total_bytes = 1000});
  ASSERT_TRUE(small.write_draws(1, 10, 10, 0, draws({fill(0, 0, 10, 10)})));
  // 400 bytes are in use and 15 * 15 * 4 = 900 more would make 1300, past 1000.
  auto over = small.write_draws(2, 15, 15, 0, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(canvas_error_text(over.error()), "the session's canvases would pass their memory limit");
  EXPECT_EQ(small.canvas_for_window(2), nullptr);
  // Growing past the budget leaves the canvas as it was.
  EXPECT_FALSE(small.write_draws(1, 20, 20, 9, {}));
  Canvas kept = snapshot(small, 1);
  EXPECT_EQ(kept.width, 10u);
  // The refused call carried counter 9, so a 0 shows that the counter is not taken before the size
  // is accepted.
  EXPECT_EQ(kept.resize_counter, 0u);
  // A removed canvas counts until its last holder lets go.
  CanvasHandle held = small.canvas_for_window(1);
  small.remove_canvas(1);
  // The 400 bytes of the removed canvas still count because `held` keeps it alive. `kept` is a
  // plain copy and counts for nothing.
  EXPECT_FALSE(small.write_draws(2, 15, 15, 0, {}));
  held.reset();
  EXPECT_TRUE(small.write_draws(2, 15, 15, 0, {}));
  EXPECT_EQ(small.bytes_in_use(), 900u);
  // Shrinking gives bytes back.
  EXPECT_TRUE(small.write_draws(2, 5, 5, 0, {}));
  // 5 * 5 * 4 bytes; the other 800 went back to the budget without the canvas being removed.
  EXPECT_EQ(small.bytes_in_use(), 100u);
}

}  // namespace
}  // namespace desktop::session
