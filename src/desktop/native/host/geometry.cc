/*
 * Converts positions between session and screen, places new windows and computes the rectangles of
 * flicks and interactive moves. query_monitors supplies the corner and scale that the two position
 * conversions share. Intermediate sums are widened to 64 bits and clamped only when the result is
 * stored, so extreme input saturates instead of wrapping.
 */
#include "desktop/native/host/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace desktop::native::host {

MonitorFrame query_monitors(const std::vector<platform::window::Monitor>& monitors) {
  MonitorFrame f;
  bool first = true;
  for (const auto& m : monitors) {
    // The first monitor sets the corner unconditionally; otherwise the default 0 would win when
    // every monitor lies at positive coordinates. A lone monitor at x = 1920 gives left = 1920.
    if (first || m.bounds.x < f.left) f.left = m.bounds.x;
    if (first || m.bounds.y < f.top) f.top = m.bounds.y;
    first = false;
    // A scale that is not finite and positive is ignored, which matters because session_from_local
    // divides by it.
    if (m.primary && std::isfinite(m.scale) && m.scale > 0) f.scale = m.scale;
  }
  return f;
}

std::int32_t sat_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

namespace {
std::int32_t to_i32(double v) {
  // NaN fails every comparison, so it needs its own test. The range tests must also precede the
  // cast, since converting an out-of-range double to an integer is undefined.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}
}  // namespace

std::int32_t round_i32(double v) { return to_i32(std::round(v)); }
std::uint32_t round_u32(double v) { return to_u32(std::round(v)); }
std::int32_t floor_i32(double v) { return to_i32(std::floor(v)); }
std::uint32_t ceil_u32(double v) { return to_u32(std::ceil(v)); }

Point local_from_session(Point s, const MonitorFrame& f) {
  // Only the scaled offset is rounded; the corner is added afterwards. With left = -1280 and scale
  // 1.25, x = 100 becomes -1280 + 125 = -1155.
  return {sat_i32(std::int64_t{f.left} + round_i32(s.x * f.scale)),
          sat_i32(std::int64_t{f.top} + round_i32(s.y * f.scale))};
}

Point session_from_local(Point c, const MonitorFrame& f) {
  return {round_i32((std::int64_t{c.x} - f.left) / f.scale), round_i32((std::int64_t{c.y} - f.top) / f.scale)};
}

// Gravity 10 shifts the outer origin so that the client area lands on p. For 1 to 9, fx and fy
// count halves of the size difference between client and outer: 0 keeps the near edge, 1 centres,
// 2 aligns the far edge. Other values behave like 1.
Point gravity_target(Point p, std::int32_t gravity, const Rect& client, const Rect& outer) {
  if (gravity == 10) {
    return {sat_i32(std::int64_t{p.x} + outer.x - client.x), sat_i32(std::int64_t{p.y} + outer.y - client.y)};
  }
  int fx = 0, fy = 0;
  switch (gravity) {
    case 2: fx = 1; break;
    case 3: fx = 2; break;
    case 4: fy = 1; break;
    case 5: fx = 1; fy = 1; break;
    case 6: fx = 2; fy = 1; break;
    case 7: fy = 2; break;
    case 8: fx = 1; fy = 2; break;
    case 9: fx = 2; fy = 2; break;
    default: break;
  }
  std::int64_t dw = std::int64_t{client.width} - outer.width;
  std::int64_t dh = std::int64_t{client.height} - outer.height;
  // The division truncates toward zero. A client height of 200 in an outer height of 239 gives
  // -39, so gravity 5 moves y by -19.
  return {sat_i32(p.x + fx * dw / 2), sat_i32(p.y + fy * dh / 2)};
}

// An owner smaller than the window gives a negative offset, so the window sticks out evenly on
// both sides.
Point centred_on_owner(const Rect& outer, const Rect& owner) {
  std::int64_t dx = (std::int64_t{owner.width} - outer.width) / 2;
  std::int64_t dy = (std::int64_t{owner.height} - outer.height) / 2;
  return {sat_i32(owner.x + dx), sat_i32(owner.y + dy)};
}

namespace {
std::uint32_t at_least_1(std::int64_t v) {
  return v < 1 ? 1u : static_cast<std::uint32_t>(std::min<std::int64_t>(v, 4294967295));
}
}  // namespace

std::optional<Rect> flick_rect(const Rect& c, std::int32_t direction, std::int32_t dx, std::int32_t dy) {
  std::int64_t x = c.x, y = c.y, w = c.width, h = c.height;
  switch (direction) {
    // Moving the left or top edge changes the origin and takes the same amount off the size, which
    // keeps the opposite edge in place.
    case 1: x += dx; y += dy; w -= dx; h -= dy; break;
    case 2: y += dy; h -= dy; break;
    case 3: y += dy; w += dx; h -= dy; break;
    case 4: w += dx; break;
    case 5: w += dx; h += dy; break;
    case 6: h += dy; break;
    case 7: x += dx; w -= dx; h += dy; break;
    case 8: x += dx; w -= dx; break;
    case 9: x += dx; y += dy; break;
    default: return std::nullopt;
  }
  // Only the size is held at 1; the origin still moves by the full step, even past the former
  // opposite edge.
  return Rect{sat_i32(x), sat_i32(y), at_least_1(w), at_least_1(h)};
}

std::optional<Rect> follow_rect(const Rect& s, std::int32_t direction, std::int32_t mx, std::int32_t my) {
  // Working with four edges lets each direction move just the ones it names. Sizes are derived at
  // the end, so direction 9 shifts all four and keeps the size.
  std::int64_t left = s.x, top = s.y, right = left + s.width, bottom = top + s.height;
  switch (direction) {
    case 1: left += mx; top += my; break;
    case 2: top += my; break;
    case 3: top += my; right += mx; break;
    case 4: right += mx; break;
    case 5: right += mx; bottom += my; break;
    case 6: bottom += my; break;
    case 7: left += mx; bottom += my; break;
    case 8: left += mx; break;
    case 9: left += mx; top += my; right += mx; bottom += my; break;
    default: return std::nullopt;
  }
  auto size = [](std::int64_t v) { return v < 2 ? 1u : static_cast<std::uint32_t>(std::min<std::int64_t>(v, 4294967295)); };
  return Rect{sat_i32(left), sat_i32(top), size(right - left), size(bottom - top)};
}

}  // namespace desktop::native::host
