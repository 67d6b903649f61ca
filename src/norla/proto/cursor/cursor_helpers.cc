/*
 * Sorts cursor names into the three kinds by exact comparison and pulls a hot spot back inside its
 * picture, each axis on its own. Nothing here keeps state or fails: an unknown name and an empty
 * picture both have a defined result.
 */
#include "norla/proto/cursor/cursor_helpers.h"

#include <algorithm>
#include <array>

namespace norla::proto::cursor {

namespace {

// The CSS cursor keywords other than auto and none.
constexpr std::array<std::string_view, 34> kStandardNames = {
    "default", "context-menu", "help", "pointer", "progress", "wait", "cell", "crosshair", "text",
    "vertical-text", "alias", "copy", "move", "no-drop", "not-allowed", "grab", "grabbing",
    "e-resize", "n-resize", "ne-resize", "nw-resize", "s-resize", "se-resize", "sw-resize",
    "w-resize", "ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "col-resize", "row-resize",
    "all-scroll", "zoom-in", "zoom-out",
};

// The last valid coordinate is side - 1: 500 on a side of 32 becomes 31. Zero is handled first
// because 0 - 1 would wrap to the largest uint32 and let `v` through uncut.
std::uint32_t clamp_side(std::uint32_t v, std::uint32_t side) {
  return side == 0 ? 0 : std::min(v, side - 1);
}

}  // namespace

CursorKind classify_cursor_name(std::string_view name) {
  if (name == "none") return CursorKind::hidden;
  // The table's declared size must equal its number of names, as a spare slot would be an empty
  // string_view and make "" standard.
  if (std::find(kStandardNames.begin(), kStandardNames.end(), name) != kStandardNames.end()) {
    return CursorKind::standard;
  }
  return CursorKind::custom;
}

Hotspot clamp_hotspot(std::uint32_t hotspot_x, std::uint32_t hotspot_y, std::uint32_t width,
                      std::uint32_t height) {
  return Hotspot{clamp_side(hotspot_x, width), clamp_side(hotspot_y, height)};
}

}  // namespace norla::proto::cursor
