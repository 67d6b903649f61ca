/*
 * Pins the geometry helpers to worked numbers, with emphasis on the edges: no monitors, halves,
 * NaN, saturation, odd differences and sizes that would turn negative.
 */
#include "desktop/native/host/geometry.h"

#include <gtest/gtest.h>

namespace desktop::native::host {
namespace {

using platform::window::Monitor;

TEST(Geometry, TheVirtualScreenCornerAndThePrimaryScale) {
  std::vector<Monitor> monitors{
      {"a", {0, 0, 1920, 1080}, {}, 1.5, true},
      {"b", {-1280, 200, 1280, 1024}, {}, 1.0, false},
  };
  // The left edge comes from the second monitor, the top from the first, and the scale from the
  // primary one.
  EXPECT_EQ(query_monitors(monitors), (MonitorFrame{-1280, 0, 1.5}));
  EXPECT_EQ(query_monitors({}), (MonitorFrame{0, 0, 1.0}));
}

TEST(Geometry, SessionAndLocalPositions) {
  // The y value shows the rounding of halves: 50 * 1.25 = 62.5 becomes 63.
  EXPECT_EQ(local_from_session({100, 50}, {-1280, 0, 1.25}), (Point{-1155, 63}));
  EXPECT_EQ(session_from_local({1920, 0}, {0, 0, 1.5}), (Point{1280, 0}));
  EXPECT_EQ(round_i32(-2.5), -3);
  EXPECT_EQ(round_i32(1e12), 2147483647);
  EXPECT_EQ(round_i32(0.0 / 0.0), 0);
  EXPECT_EQ(round_u32(-4), 0u);
}

TEST(Geometry, GravityAndCentring) {
  Rect client{8, 31, 300, 200};
  Rect outer{0, 0, 316, 239};
  EXPECT_EQ(gravity_target({500, 400}, 1, client, outer), (Point{500, 400}));
  EXPECT_EQ(gravity_target({500, 400}, 5, client, outer), (Point{492, 381}));
  EXPECT_EQ(gravity_target({500, 400}, 10, client, outer), (Point{492, 369}));
  EXPECT_EQ(centred_on_owner({0, 0, 400, 300}, {100, 100, 1000, 700}), (Point{400, 300}));
  // An odd difference is truncated: (1000 - 399) / 2 gives 300.
  EXPECT_EQ(centred_on_owner({0, 0, 399, 300}, {0, 0, 1000, 700}).x, 300);
}

TEST(Geometry, FlicksAndMoveSteps) {
  Rect c{100, 100, 200, 150};
  EXPECT_EQ(*flick_rect(c, 5, 20, -8), (Rect{100, 100, 220, 142}));
  // The size would be 200 - 500 = -300 wide and is held at 1, while the origin moves the full 500.
  EXPECT_EQ(*flick_rect(c, 1, 500, 500), (Rect{600, 600, 1, 1}));
  EXPECT_EQ(*flick_rect(c, 9, 5, 6), (Rect{105, 106, 200, 150}));
  EXPECT_FALSE(flick_rect(c, 0, 1, 1));
  EXPECT_FALSE(flick_rect(c, 10, 1, 1));
  // The right edge goes from 300 to 0, left of the fixed left edge at 100, so the width becomes 1.
  EXPECT_EQ(*follow_rect(c, 4, -300, 0), (Rect{100, 100, 1, 150}));
  EXPECT_EQ(*follow_rect(c, 9, 30, -10), (Rect{130, 90, 200, 150}));
}

}  // namespace
}  // namespace desktop::native::host
