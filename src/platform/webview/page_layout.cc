/*
 * Turns a page's logical size and the place it was asked from into a rectangle in physical pixels.
 * A reference point, from the anchor or the cursor, picks the monitor and its scale, and a gap
 * between that monitor's bounds and its work area tells which edge is reserved and so which side
 * the panel opens on. Positions are worked out in 64-bit integers and narrowed to 32 bits only
 * when the result is filled in.
 */
#include "platform/webview/page_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace platform::webview {

namespace {

using I = std::int64_t;

// NaN is tested first because the clamp would let it through, and casting it to an integer is
// undefined.
I saturate(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(v)) return 0;
  return static_cast<I>(std::clamp(v, lo, hi));
}

// Halves away from zero.
I scaled(double length, double s) { return saturate(std::round(length * s)); }

std::int32_t to32(I v) {
  return static_cast<std::int32_t>(
      std::clamp<I>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

struct Box {
  I left, top, right, bottom;
};

// Right and bottom lie one past the last pixel. The origin is widened before the sum, so a far
// position plus a large width cannot wrap.
Box box_of(const window::Rect& r) { return {r.x, r.y, I{r.x} + r.width, I{r.y} + r.height}; }

bool contains(const Box& b, I x, I y) { return x >= b.left && x < b.right && y >= b.top && y < b.bottom; }

I distance_squared(const Box& b, I x, I y) {
  // The + 1 agrees with the exclusive right edge: for a box from 0 to 1920, x 1919 gives 0 and x
  // 1920 gives 1.
  I dx = x < b.left ? b.left - x : (x >= b.right ? x - b.right + 1 : 0);
  I dy = y < b.top ? b.top - y : (y >= b.bottom ? y - b.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

// Where the bounds cross (a work area too small for the window) the lower
// bound wins: the window keeps its left or top margin.
I limit(I v, I lo, I hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

std::optional<PagePlacement> place_page_window(PageKind::Page page, double content_height,
                                               const std::optional<AnchorRect>& anchor,
                                               std::optional<window::Point> cursor,
                                               const std::vector<window::Monitor>& monitors,
                                               double current_scale) {
  if (page == PageKind::Page::Terminal || monitors.empty()) return std::nullopt;
  const bool panel = page == PageKind::Page::Panel;

  // With neither an anchor nor a cursor the point stays at the origin; an island does not look at
  // the anchor.
  I px = 0, py = 0;
  if (panel && anchor) {
    px = (I{anchor->left} + anchor->right) / 2;
    py = (I{anchor->top} + anchor->bottom) / 2;
  } else if (cursor) {
    px = cursor->x;
    py = cursor->y;
  }

  const window::Monitor* nearest = &monitors.front();
  I best = std::numeric_limits<I>::max();
  for (const auto& m : monitors) {
    I d = distance_squared(box_of(m.bounds), px, py);
    // Strictly less, so of equally near monitors the first listed wins.
    if (d < best) {
      best = d;
      nearest = &m;
    }
  }
  // Kept when the point lies in no monitor; the bounds still come from the nearest one.
  double s = current_scale;
  for (const auto& m : monitors) {
    if (contains(box_of(m.bounds), px, py)) {
      s = m.scale;
      break;
    }
  }
  const Box mon = box_of(nearest->bounds);
  const Box work = box_of(nearest->work_area);
  const I work_width = work.right - work.left;

  I x = 0, y = 0, w = 0, h = 0;
  if (!panel) {
    // At scale 1.5 on a work area 1920 wide this is min(864, 1896) = 864, which puts x 528 from
    // the left.
    w = std::min(scaled(kIslandWidth, s), work_width - scaled(16, s));
    h = scaled(content_height, s);
    x = work.left + (work_width - w) / 2;
    y = work.top + scaled(8, s);
  } else {
    const I m = scaled(12, s);
    w = scaled(kPanelWidth, s);
    h = std::min(work.bottom - work.top - 2 * m, scaled(content_height, s));
    const Box r = anchor ? Box{anchor->left, anchor->top, anchor->right, anchor->bottom} : Box{px, py, px, py};
    // Limits the panel's centre, not its edge: for a work area from 0 to 1920, a margin of 12 and
    // a width of 380 the centre stays within 202 to 1718, so the panel spans at most 12 to 1908.
    auto clamp_x = [&](I v) { return limit(v, work.left + m + w / 2, work.right - m - w / 2); };
    auto clamp_y = [&](I v) { return limit(v, work.top + m + h / 2, work.bottom - m - h / 2); };
    // The first reserved edge found decides. With the work area ending at 1040, an anchor top of
    // 1050 and a height of 520, y is 1040 - 12 - 520 = 508.
    if (work.bottom < mon.bottom) {
      x = clamp_x(px) - w / 2;
      y = std::max(std::min(work.bottom, r.top) - m - h, work.top + m);
    } else if (work.top > mon.top) {
      x = clamp_x(px) - w / 2;
      y = m + std::max(r.bottom, work.top);
    } else if (work.left > mon.left) {
      x = m + std::max(r.right, work.left);
      y = clamp_y(py) - h / 2;
    } else if (work.right < mon.right) {
      x = std::min(work.right, r.left) - m - w;
      y = clamp_y(py) - h / 2;
    } else if (anchor && r.top >= (mon.top + mon.bottom) / 2) {
      x = clamp_x(px) - w / 2;
      y = r.top - m - h;
    } else if (anchor) {
      x = clamp_x(px) - w / 2;
      y = m + std::max(r.bottom, work.top);
    } else {
      x = work.right - m - w;
      y = work.bottom - m - h;
    }
  }
  PagePlacement out;
  out.scale = s;
  out.bounds.x = to32(x);
  out.bounds.y = to32(y);
  // A tiny work area can make the size negative, which would turn into a huge unsigned number
  // without the lower bound.
  out.bounds.width = static_cast<std::uint32_t>(std::clamp<I>(w, 1, std::numeric_limits<std::int32_t>::max()));
  out.bounds.height = static_cast<std::uint32_t>(std::clamp<I>(h, 1, std::numeric_limits<std::int32_t>::max()));
  return out;
}

}  // namespace platform::webview
