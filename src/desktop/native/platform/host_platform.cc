/*
 * Thin calls into the window system's Desktop and Window objects, plus one piece of process-wide
 * state: the set of windows being moved or sized and its observer. note_size_move updates that set
 * and then tells the observer, while is_in_size_move reads it under the same lock.
 */
#include "desktop/native/platform/host_platform.h"

#include <mutex>
#include <unordered_set>

#include "base/log.h"

namespace desktop::native::platform {
namespace {

constexpr std::string_view kLog = "desktop_seamless::platform";

struct SizeMoveState {
  std::mutex mutex;
  std::unordered_set<pw::WindowId> windows;
  std::function<void(pw::WindowId, bool)> observer;
  // Kept apart from the observer so that setting an empty function also counts as the one setting.
  bool observer_set = false;
};

SizeMoveState& size_move() {
  static SizeMoveState state;
  return state;
}

}  // namespace

std::optional<pw::WindowGeometry> window_geometry(const pw::Window& window) { return window.geometry(); }

bool is_maximized(const pw::Window& window) { return window.is_maximized(); }

bool foreground_is_ours(const pw::Desktop& desktop) { return desktop.foreground_is_ours(); }

std::optional<std::size_t> z_order_index(const pw::Desktop& desktop, const pw::Window& window) {
  auto index = desktop.z_order_index(window.id());
  // Index 9999 is the last one reported; 10000 and beyond count as absent.
  if (!index || *index >= kMaxZOrderWalk) return std::nullopt;
  return index;
}

bool place_above(pw::Desktop& desktop, const pw::Window& a, const pw::Window& b) {
  return desktop.place_above(a.id(), b.id());
}

void request_native_focus(pw::Desktop& desktop, pw::Window& window) {
  // A window already in the foreground counts as accepted and no request is made.
  bool accepted = desktop.foreground() == window.id() || desktop.request_foreground(window);
  base::log::debug(kLog, "native focus requested without keyboard input",
                   {{"handle", window.id()}, {"accepted", accepted}});
}

std::optional<pw::WindowUnderCursor> window_under_cursor(const pw::Desktop& desktop) {
  return desktop.window_under_cursor();
}

void note_size_move(pw::WindowId window, bool entering) {
  auto& s = size_move();
  std::function<void(pw::WindowId, bool)> observer;
  {
    std::lock_guard lock(s.mutex);
    if (entering) {
      s.windows.insert(window);
    } else {
      s.windows.erase(window);
    }
    // Copied under the lock and called after its release: the mutex isn't recursive, so an
    // observer calling is_in_size_move would otherwise lock it twice. By then the set already
    // shows the change.
    observer = s.observer;
  }
  if (observer) observer(window, entering);
}

bool is_in_size_move(pw::WindowId window) {
  auto& s = size_move();
  std::lock_guard lock(s.mutex);
  return s.windows.contains(window);
}

// Changes noted before this call are not replayed to the observer.
void set_size_move_observer(std::function<void(pw::WindowId, bool)> observer) {
  auto& s = size_move();
  std::lock_guard lock(s.mutex);
  if (s.observer_set) return;
  s.observer_set = true;
  s.observer = std::move(observer);
}

void set_window_taskbar_id(pw::Window& window, std::string_view id) { window.set_taskbar_id(id); }

// Clearing is setting an empty id.
void clear_window_taskbar_id(pw::Window& window) { window.set_taskbar_id({}); }

}  // namespace desktop::native::platform
