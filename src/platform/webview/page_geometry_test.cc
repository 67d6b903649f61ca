/*
 * Places pages on monitors described in the test, without a real display, and compares the
 * resulting rectangles. The PagePlacement tests call place_page_window directly; the last test
 * goes through PageGeometry, whose stored height and anchor feed the same function.
 */
#include "platform/webview/page_geometry.h"

#include <gtest/gtest.h>

using namespace platform::webview;
using platform::window::Monitor;
using platform::window::Point;
using platform::window::Rect;
using Page = PageKind::Page;

namespace {

Monitor monitor(Rect bounds, Rect work, double scale = 1.0) {
  Monitor m;
  m.bounds = bounds;
  m.work_area = work;
  m.scale = scale;
  return m;
}

const Rect kScreen{0, 0, 1920, 1080};

}  // namespace

TEST(PagePlacement, PanelSitsBesideTheTrayAwayFromTheTaskbar) {
  struct Case {
    const char* name;
    Rect work;
    std::optional<AnchorRect> anchor;
    Point cursor;
    Rect want;
  };
  // The panel is 380 by 520 and keeps 12 pixels from the work area's edge or the anchor. With the
  // taskbar at the left, x is 60 + 12 = 72 and y centres on the anchor, 520 - 260 = 260. With the
  // low anchor, y is 1000 - 12 - 520 = 468. With no anchor the panel takes the bottom right
  // corner, where x is 1920 - 12 - 380 = 1528.
  const Case cases[] = {
      {"taskbar at the top", {0, 40, 1920, 1040}, AnchorRect{1800, 5, 1830, 35}, {}, {1528, 52, 380, 520}},
      {"taskbar at the left", {60, 0, 1860, 1080}, AnchorRect{10, 500, 50, 540}, {}, {72, 260, 380, 520}},
      {"taskbar at the right", {0, 0, 1860, 1080}, AnchorRect{1870, 500, 1910, 540}, {}, {1468, 260, 380, 520}},
      {"no taskbar, anchor low", kScreen, AnchorRect{900, 1000, 940, 1040}, {}, {730, 468, 380, 520}},
      {"no taskbar, anchor high", kScreen, AnchorRect{900, 10, 940, 50}, {}, {730, 62, 380, 520}},
      {"no taskbar, no anchor", kScreen, std::nullopt, {5, 5}, {1528, 548, 380, 520}},
  };
  for (const auto& c : cases) {
    auto placed = place_page_window(Page::Panel, 520, c.anchor, c.cursor, {monitor(kScreen, c.work)}, 1.0);
    ASSERT_TRUE(placed) << c.name;
    EXPECT_EQ(placed->bounds, c.want) << c.name << ": " << placed->bounds.x << "," << placed->bounds.y;
  }
}

TEST(PagePlacement, PanelAtOneAndAHalfScaleStopsAboveTheBottomTaskbar) {
  auto placed = place_page_window(Page::Panel, 520, AnchorRect{1800, 1040, 1830, 1070}, std::nullopt,
                                  {monitor(kScreen, {0, 0, 1920, 1032}, 1.5)}, 1.0);
  ASSERT_TRUE(placed);
  // Size and margin both scale by 1.5, to 570 by 780 and 18 pixels, so x is 1920 - 18 - 570 =
  // 1332.
  EXPECT_EQ(placed->bounds, (Rect{1332, 234, 570, 780}));
  EXPECT_EQ(placed->bounds.y + static_cast<int>(placed->bounds.height), 1032 - 18);
  EXPECT_EQ(placed->scale, 1.5);
}

TEST(PagePlacement, IslandCentresOnTheMonitorUnderThePointer) {
  const Rect right{1920, 0, 1920, 1080};
  const std::vector<Monitor> two = {monitor(kScreen, kScreen), monitor(right, right, 2.0)};
  auto on_second = place_page_window(Page::Island, 120, std::nullopt, Point{2500, 300}, two, 1.0);
  ASSERT_TRUE(on_second);
  // At scale 2 the island is 1152 wide, so x is 1920 + (1920 - 1152) / 2 = 2304, and the top
  // margin of 8 becomes 16.
  EXPECT_EQ(on_second->bounds, (Rect{2304, 16, 1152, 240}));

  // A work area narrower than the island and its margins.
  auto narrow = place_page_window(Page::Island, 120, std::nullopt, Point{300, 300},
                                  {monitor({100, 0, 500, 800}, {100, 0, 500, 800})}, 1.0);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->bounds, (Rect{108, 8, 484, 120}));

  // Off every monitor: the nearest one, at the window's current scale.
  auto off = place_page_window(Page::Island, 120, std::nullopt, Point{-500, 200}, two, 1.25);
  ASSERT_TRUE(off);
  // The first monitor's own scale is 1.0, yet the width is 576 * 1.25 = 720.
  EXPECT_EQ(off->bounds, (Rect{600, 10, 720, 150}));

  // The terminal page gets no placement here, and neither does the island when there is no
  // monitor.
  EXPECT_FALSE(place_page_window(Page::Terminal, 560, std::nullopt, Point{}, two, 1.0));
  EXPECT_FALSE(place_page_window(Page::Island, 120, std::nullopt, Point{}, {}, 1.0));
}

TEST(PageGeometry, ContentHeightAndAnchorRules) {
  PageGeometry panel(Page::Panel);
  EXPECT_FALSE(panel.set_content_height(300));
  EXPECT_EQ(panel.content_height(), 520);

  PageGeometry island(Page::Island);
  EXPECT_EQ(island.content_height(), 120);
  EXPECT_FALSE(island.set_content_height(120.4));
  EXPECT_FALSE(island.set_content_height(std::nan("")));
  EXPECT_TRUE(island.set_content_height(120.5));
  EXPECT_EQ(island.content_height(), 120.5);

  // A reveal without an anchor keeps the earlier one.
  const AnchorRect tray{900, 1000, 940, 1040};
  panel.set_anchor(tray);
  panel.set_anchor(std::nullopt);
  ASSERT_EQ(panel.anchor(), tray);
  auto placed = panel.place(Point{5, 5}, {monitor(kScreen, kScreen)}, 1.0);
  ASSERT_TRUE(placed);
  // The same place as in the low anchor case above; had the anchor been lost, the panel would sit
  // in the corner at 1528, 548.
  EXPECT_EQ(placed->bounds, (Rect{730, 468, 380, 520}));
}
