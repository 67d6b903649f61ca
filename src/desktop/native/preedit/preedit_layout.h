#pragma once

// The preedit popup's measures and place: pure arithmetic on the DPI, the
// text's measured size and the caret, so the rules are tested without a
// window or a font.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/window/window.h"

namespace desktop::native::preedit {

// scale × 96, rounded, clamped to an unsigned 32-bit value.
std::uint32_t preedit_dpi(double scale);

struct PreeditMeasures {
  std::int32_t pad = 0;     // around the text
  std::int32_t border = 0;  // the frame, at least 1
  friend bool operator==(const PreeditMeasures&, const PreeditMeasures&) = default;
};
PreeditMeasures preedit_measures(std::uint32_t dpi);

// The popup's size for a text of `text_width` by `text_height` pixels.
platform::window::Size preedit_size(PreeditMeasures m, std::int32_t text_width, std::int32_t text_height);

// Left so the text starts at the caret, vertically centred on it, then
// clamped into the work area when one is known.
platform::window::Point place_preedit(platform::window::Size popup, platform::window::Rect anchor,
                                      PreeditMeasures m, std::optional<platform::window::Rect> work_area);

// The work area of the monitor that holds `point`, else of the nearest one.
std::optional<platform::window::Rect> nearest_work_area(const std::vector<platform::window::Monitor>& monitors,
                                                        platform::window::Point point);

// A caret offset the input method gave, as a byte offset of the text: one
// past the end is the end, one inside a multi-byte character is 0.
std::size_t caret_offset(std::string_view text, std::size_t offset);

}  // namespace desktop::native::preedit
