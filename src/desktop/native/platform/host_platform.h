#pragma once

// The window host's services of the window system: geometry, stacking,
// focus, the window under the pointer, taskbar identity and the windows
// inside the window manager's move or size loop. Queries answer "absent" or
// false instead of failing. Main thread, except the move/size set, which is
// process-wide behind its own lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/window/window.h"

namespace desktop::native::platform {

namespace pw = ::platform::window;

inline constexpr std::size_t kMaxZOrderWalk = 10000;

std::optional<pw::WindowGeometry> window_geometry(const pw::Window& window);
bool is_maximized(const pw::Window& window);
bool foreground_is_ours(const pw::Desktop& desktop);
// 0 is the topmost window; absent past kMaxZOrderWalk or when not stacked.
std::optional<std::size_t> z_order_index(const pw::Desktop& desktop, const pw::Window& window);
// True when `a` now lies directly above `b`.
bool place_above(pw::Desktop& desktop, const pw::Window& a, const pw::Window& b);
// Brings the window to the foreground; a refusal becomes an attention request.
void request_native_focus(pw::Desktop& desktop, pw::Window& window);
// The top-level window under the pointer, logical client coordinates.
std::optional<pw::WindowUnderCursor> window_under_cursor(const pw::Desktop& desktop);

// The window manager's move or size loop of a window began or ended; the
// observer hears of it too.
void note_size_move(pw::WindowId window, bool entering);
bool is_in_size_move(pw::WindowId window);
// Set once at start-up; a second setting is ignored.
void set_size_move_observer(std::function<void(pw::WindowId, bool entering)> observer);

void set_window_taskbar_id(pw::Window& window, std::string_view id);
void clear_window_taskbar_id(pw::Window& window);

}  // namespace desktop::native::platform
