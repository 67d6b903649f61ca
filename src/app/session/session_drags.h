#pragma once

// Drag and drop between the session windows and the other programs of the X
// display: one XDND drop side and one drag source on the X data thread for
// the whole process, and for each session's host the bridge that turns their
// events into the session's drag events. Main thread, unless said.

#include <xcb/xcb.h>

#include <memory>
#include <unordered_map>

#include "base/async.h"
#include "base/queue.h"
#include "desktop/native/drag_source/x11_drag_source.h"
#include "desktop/native/drop_target/x11_drop_targets.h"
#include "desktop/native/host/native_drags.h"
#include "desktop/native/remote_files/file_road.h"
#include "desktop/session/seamless/events/seamless_events.h"
#include "platform/x11data/data_thread.h"

namespace app::session {

// The drop target's events of a local drag over a session window, and the
// local drag source's events of a session's drag, as the session's drag
// events (any thread).
desktop::session::DragRequest drag_request_of(desktop::native::DropEvent event);
desktop::session::DragRequest drag_request_of(desktop::native::DragEvent event);

class SessionDrags : public std::enable_shared_from_this<SessionDrags> {
 public:
  // `thread` outlives this, and `runtime` its drops; `files` makes the files
  // of the sessions' drags local files (none: drags carry formats only).
  SessionDrags(platform::x11data::DataThread& thread, base::Executor runtime,
               std::shared_ptr<desktop::native::RemoteFileRoad> files = nullptr);

  // The drags of one session's host, whose session reads `host_events`.
  std::unique_ptr<desktop::native::host::NativeDrags> for_host(base::Sender<desktop::session::HostEvent> host_events);

 private:
  friend class HostDrags;
  void add_window(xcb_window_t window, desktop::native::X11DragSource::SessionWindow session_window);
  void remove_window(xcb_window_t window);

  base::Executor runtime_;
  desktop::native::X11DropTargets targets_;
  desktop::native::X11DragSource source_;
  const std::shared_ptr<desktop::native::RemoteFileRoad> files_road_;
  // Every session window of every host: a drag out of one session is handed
  // directly to its own session's windows; any other session's window is an
  // XDND target as another program's is, so its own session hears the drag.
  std::unordered_map<xcb_window_t, desktop::native::X11DragSource::SessionWindow> windows_;
};

}  // namespace app::session
