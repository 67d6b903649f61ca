#pragma once

// A drag out of a session window on the X display: the native drag over the
// XDND source side of the X data thread, serving the session's data.

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "desktop/seamless/drag_source/native_drag.h"
#include "desktop/seamless/drag_source/remote_files_data.h"
#include "desktop/session/data/source/data_source.h"
#include "platform/xdnd/x11_drag_side.h"

namespace desktop::seamless {

// Serves a drag's formats from the session's data source, on the runtime.
class SessionDragData final : public platform::xdnd::DragData {
 public:
  SessionDragData(std::shared_ptr<desktop::session::data::DataSource> source, base::Executor runtime)
      : source_(std::move(source)), runtime_(std::move(runtime)) {}
  void fetch(const std::string& mime_type,
             std::function<void(std::optional<std::vector<std::uint8_t>>)> done) override;
  // The session's data alone has no files to save.
  void direct_save(const std::string&, std::function<void(bool)> done) override { done(false); }

 private:
  std::shared_ptr<desktop::session::data::DataSource> source_;
  base::Executor runtime_;
};

class X11DragSource {
 public:
  struct SessionWindow {
    std::uint64_t remote_window_id = 0;
    std::function<std::uint64_t()> resize_counter;
  };
  struct Drag {
    std::string drag_id;
    std::vector<std::string> mime_types;
    std::shared_ptr<desktop::session::data::DataSource> source;
    std::shared_ptr<desktop::session::data::RemoteSourceStatus> status;
    std::shared_ptr<RemoteDragReference> reference;
    DragEventSink events;
    // The drag's files, when it offers some.
    std::shared_ptr<SessionFiles> files;
  };

  X11DragSource(platform::x11data::DataThread& thread, base::Executor runtime);
  ~X11DragSource();

  // Any thread: the windows of ours that a drag is handed to directly.
  void set_session_windows(std::unordered_map<xcb_window_t, SessionWindow> windows);
  // Any thread, after the window thread released SDL's implicit grab.
  // `started` runs on the data thread with whether the pointer was taken.
  void start(Drag drag, std::function<void(bool)> started);

 private:
  OwnWindow locate(xcb_window_t window, platform::xdnd::RootPoint at);

  platform::x11data::DataThread& thread_;
  base::Executor runtime_;
  std::shared_ptr<platform::xdnd::X11DragSide> side_;            // made and dropped on the data thread
  std::unordered_map<xcb_window_t, SessionWindow> windows_;      // data thread
  std::shared_ptr<NativeDrag> drag_;                             // data thread
  std::shared_ptr<platform::xdnd::DragData> drags_data_;         // data thread
};

}  // namespace desktop::seamless
