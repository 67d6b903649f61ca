#pragma once

// Session geometry and local screen geometry. Session positions are
// relative to the virtual screen's top-left corner and scaled by the primary
// monitor's scale; session sizes are logical pixels of the local window.
// Every conversion rounds halves away from zero and saturates.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/window/window.h"

namespace desktop::native::host {

using platform::window::Point;
using platform::window::Rect;

// The virtual screen's top-left corner (physical) and the primary monitor's scale.
struct MonitorFrame {
  std::int32_t left = 0;
  std::int32_t top = 0;
  double scale = 1.0;
  friend bool operator==(const MonitorFrame&, const MonitorFrame&) = default;
};

MonitorFrame query_monitors(const std::vector<platform::window::Monitor>& monitors);

// Nearest integer, halves away from zero, saturated; NaN gives 0.
std::int32_t round_i32(double v);
std::uint32_t round_u32(double v);
std::int32_t floor_i32(double v);
std::uint32_t ceil_u32(double v);
std::int32_t sat_i32(std::int64_t v);

// A session position (a, b) on the local screen without an owner.
Point local_from_session(Point session, const MonitorFrame& frame);
// A client origin on the screen as a session position, without an owner.
Point session_from_local(Point client, const MonitorFrame& frame);

// The outer position that puts a new window where its gravity says: p is the
// mapped session position, client and outer the new window's rectangles.
Point gravity_target(Point p, std::int32_t gravity, const Rect& client, const Rect& outer);
// A window without requested position centred on its owner's frame.
Point centred_on_owner(const Rect& outer, const Rect& owner_outer);

// A flick of a client rectangle by (dx, dy) physical pixels in one of the
// directions 1 to 9; none for other directions. Sizes stay at least 1.
std::optional<Rect> flick_rect(const Rect& client, std::int32_t direction, std::int32_t dx,
                               std::int32_t dy);

// One step of a host-run move or resize: the start client rectangle with
// its edges moved by (mx, my) as the direction says; sizes below 2 become 1.
std::optional<Rect> follow_rect(const Rect& start, std::int32_t direction, std::int32_t mx,
                                std::int32_t my);

}  // namespace desktop::native::host
