#pragma once

// How a received cursor is to be shown: by the local system cursor its name
// selects, hidden, or from its picture with the hot spot kept inside it.

#include <cstdint>
#include <string_view>

#include "marquen/norla/virtualdesktop/cursor/v1/cursor.pb.h"

namespace norla::proto::cursor {

namespace v1 = ::marquen::norla::virtualdesktop::cursor::v1;

enum class CursorKind {
  hidden,    // the name "none"
  standard,  // a CSS cursor keyword other than auto and none
  custom,    // anything else: the cursor's image is used
};

// Exact, case-sensitive: "Text" and "auto" are custom.
CursorKind classify_cursor_name(std::string_view name);

struct Hotspot {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const Hotspot&, const Hotspot&) = default;
};

// The hot spot cut to a width×height picture (0 on an empty side).
Hotspot clamp_hotspot(std::uint32_t hotspot_x, std::uint32_t hotspot_y, std::uint32_t width,
                      std::uint32_t height);

}  // namespace norla::proto::cursor
