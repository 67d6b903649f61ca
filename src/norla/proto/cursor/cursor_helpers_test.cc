/*
 * Pins the exact matching of cursor names and the cutting of hot spots at the picture's edges.
 */
#include "norla/proto/cursor/cursor_helpers.h"

#include <gtest/gtest.h>

namespace norla::proto::cursor {
namespace {

TEST(CursorHelpersTest, NamesAreClassifiedExactly) {
  struct Case {
    std::string_view name;
    CursorKind kind;
  };
  // The custom rows are near misses: other case, a trailing space, the empty name, and "auto",
  // which is a CSS keyword yet has no place in the table.
  const Case cases[] = {
      {"none", CursorKind::hidden},       {"default", CursorKind::standard},
      {"text", CursorKind::standard},     {"grabbing", CursorKind::standard},
      {"e-resize", CursorKind::standard}, {"zoom-out", CursorKind::standard},
      {"vertical-text", CursorKind::standard},
      {"auto", CursorKind::custom},       {"Text", CursorKind::custom},
      {"", CursorKind::custom},           {"None", CursorKind::custom},
      {"text ", CursorKind::custom},
  };
  // The name is streamed so that a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(classify_cursor_name(c.name), c.kind) << c.name;
}

TEST(CursorHelpersTest, HotspotIsCutToThePicture) {
  // One axis is cut in each of the first two checks while the other passes through, which would
  // expose swapped width and height.
  EXPECT_EQ(clamp_hotspot(500, 3, 32, 32), (Hotspot{31, 3}));
  EXPECT_EQ(clamp_hotspot(4, 40, 32, 16), (Hotspot{4, 15}));
  // An empty picture has no valid pixel, so both axes fall to 0.
  EXPECT_EQ(clamp_hotspot(4, 4, 0, 0), (Hotspot{0, 0}));
}

}  // namespace
}  // namespace norla::proto::cursor
