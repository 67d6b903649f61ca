/*
 * Computes the popup's geometry in steps that feed each other: scale to DPI, DPI to padding and
 * border, these and the text's size to a popup size, and that with the caret and a work area to a
 * position. Integer sums are done in 64 bits and narrowed at the end, so extreme input saturates
 * instead of wrapping.
 */
#include "desktop/native/preedit/preedit_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace desktop::native::preedit {

namespace pw = platform::window;

std::uint32_t preedit_dpi(double scale) {
  double d = std::round(scale * 96.0);
  if (!(d > 0)) return 0;  // NaN and negatives too
  // Checked before the cast, because converting an out-of-range double to an integer is undefined.
  if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(d);
}

PreeditMeasures preedit_measures(std::uint32_t dpi) {
  // In 64 bits: a huge DPI must not wrap.
  std::int64_t d = dpi;
  auto to_i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
  };
  // Rounded to the nearest pixel: at 144 DPI the pad is (576 + 48) / 96 = 6 and the border (144 +
  // 48) / 96 = 2.
  return {to_i32((4 * d + 48) / 96), std::max<std::int32_t>(1, to_i32((d + 48) / 96))};
}

pw::Size preedit_size(PreeditMeasures m, std::int32_t text_width, std::int32_t text_height) {
  auto side = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::int32_t>::max()));
  };
  // The extra border in the width is room for a caret bar after the last character.
  return {side(std::int64_t{text_width} + 2 * std::int64_t{m.pad} + m.border),
          side(std::int64_t{text_height} + 2 * std::int64_t{m.pad})};
}

pw::Point place_preedit(pw::Size popup, pw::Rect anchor, PreeditMeasures m, std::optional<pw::Rect> work_area) {
  std::int64_t left = std::int64_t{anchor.x} - m.pad;
  std::int64_t top = std::int64_t{anchor.y} + anchor.height / 2 - std::int64_t{popup.height} / 2;
  if (work_area) {
    std::int64_t right = std::int64_t{work_area->x} + work_area->width;
    std::int64_t bottom = std::int64_t{work_area->y} + work_area->height;
    left = std::max<std::int64_t>(work_area->x, std::min<std::int64_t>(right - popup.width, left));
    // The maximum is taken last, so the top wins when the popup is too tall: 2000 pixels in a 1040
    // area give -960, raised to 0.
    top = std::max<std::int64_t>(work_area->y, std::min<std::int64_t>(bottom - popup.height, top));
  }
  auto to_i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  return {to_i32(left), to_i32(top)};
}

std::optional<pw::Rect> nearest_work_area(const std::vector<pw::Monitor>& monitors, pw::Point point) {
  const pw::Monitor* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& m : monitors) {
    auto gap = [](std::int64_t v, std::int64_t lo, std::int64_t len) {
      if (v < lo) return lo - v;
      // The range is half open: a monitor 1000 wide at 0 ends at column 999, so 1000 is 1 away.
      if (v >= lo + len) return v - (lo + len - 1);
      return std::int64_t{0};
    };
    std::int64_t dx = gap(point.x, m.bounds.x, m.bounds.width);
    std::int64_t dy = gap(point.y, m.bounds.y, m.bounds.height);
    std::int64_t distance = dx * dx + dy * dy;
    // Squared distances order the same as real ones; on a tie the earlier monitor stays.
    if (!best || distance < best_distance) {
      best = &m;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  return best->work_area;
}

std::size_t caret_offset(std::string_view text, std::size_t offset) {
  // Also keeps the index below within the text.
  if (offset >= text.size()) return text.size();
  // A continuation byte: the offset splits a character.
  if ((static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) return 0;
  return offset;
}

}  // namespace desktop::native::preedit
