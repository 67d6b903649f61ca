#pragma once

// What the window host asks of the desktop's drag and drop: its windows as
// drop targets for local drags, and the local drag source that a session's
// drag out of a window starts. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/session/seamless/events/seamless_events.h"
#include "platform/window/window.h"

namespace desktop::native::host {

class NativeDrags {
 public:
  virtual ~NativeDrags() = default;
  // A session window was made or is about to go; `resize_counter` reads its
  // record's current resize counter from any thread.
  virtual void window_added(std::uint64_t window_id, const ::platform::window::Window& window,
                            std::function<std::uint64_t()> resize_counter) = 0;
  virtual void window_removed(const ::platform::window::Window& window) = 0;
  // Starts the local drag of the session's accepted answer from the press
  // held in `from`, first taking the pointer from the window system; the
  // session's drag icon window, when it shows one, follows the pointer.
  // With `released_at` (a point of the screen) the press was let go there
  // before the answer came: the drag drops there at once. False: nothing
  // started, and the answer is the caller's to refuse.
  virtual bool start_drag(const ::platform::window::Window& from, const session::DragSourceAnswer& answer,
                          const ::platform::window::Window* icon,
                          std::optional<::platform::window::Point> released_at) = 0;
  // The session's drag icon window that came after the running drag
  // started: from now on it follows the pointer.
  virtual void attach_drag_image(const ::platform::window::Window& icon) = 0;
  // Whether the session takes dropped files (its file transfers run); until
  // told, a drop carries its formats only.
  virtual void set_takes_files(bool takes_files) = 0;
  // Whether the last started drag still runs.
  virtual bool drag_running() const = 0;
  // Ends the running drag from here: the pointer is let go and the drag
  // reports its end as one without a drop.
  virtual void end_drag() = 0;
};

}  // namespace desktop::native::host
