/*
 * Checks the keyword lookup and the eviction order of the cursor cache. The cached cursors are
 * null, so a successful find proves that the entry is present, not that a cursor exists.
 */
#include "desktop/native/host/cursor_cache.h"

#include <gtest/gtest.h>

namespace desktop::native::host {
namespace {

TEST(CursorCache, StandardShapesByCssKeyword) {
  EXPECT_EQ(css_cursor_icon("pointer"), platform::window::CursorIcon::pointer);
  EXPECT_EQ(css_cursor_icon("ew-resize"), platform::window::CursorIcon::resize_ew);
  EXPECT_FALSE(css_cursor_icon("none"));
  EXPECT_FALSE(css_cursor_icon("Pointer"));
  EXPECT_FALSE(css_cursor_icon("auto"));
}

TEST(CursorCache, HoldsABoundedNumberAndForgetsTheLeastRecent) {
  CursorCache cache(3);
  for (std::uint8_t i = 0; i < 3; ++i) cache.insert({i}, nullptr);
  EXPECT_TRUE(cache.find({0}));  // 0 is now the most recent
  // The cache is full, so this evicts 1: the lookup of 0 has left 1 as the least recently used.
  cache.insert({9}, nullptr);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.find({0}));
  EXPECT_FALSE(cache.find({1}));
  for (std::uint8_t i = 10; i < 200; ++i) cache.insert({i}, nullptr);
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace desktop::native::host
