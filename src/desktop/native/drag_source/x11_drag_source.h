#pragma once

// A drag out of a session window on the X display: the native drag over the
// XDND source side of the X data thread, serving the session's data.

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "desktop/native/drag_source/native_drag.h"
#include "desktop/native/drag_source/remote_files_data.h"
#include "desktop/native/drop_target/drop_events.h"
#include "desktop/native/native_formats/catalogue.h"
#include "desktop/native/native_formats/native_forms.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "platform/xdnd/x11_drag_side.h"

namespace desktop::native {

// How long a target's conversion waits for the session's data.
inline constexpr std::chrono::seconds kDragReadLimit{25};

// Serves a drag's formats from the session's data source, on the runtime,
// through the clipboard's catalogue: each X target's media type is read into
// a store, turned into its native form (UTF-8 checked, PNG as BMP) once for
// the drag, and handed out in pieces while the drag's lease lasts. A read is
// counted as a data operation while the registry is open, and still served
// while it is closed for maintenance: a drag that runs is not cut off.
class SessionDragData final : public platform::xdnd::DragData {
 public:
  SessionDragData(std::shared_ptr<desktop::session::data::DataSource> source,
                  std::vector<native_formats::NativeFormat> formats, desktop::session::data::DataLease lease,
                  base::Executor runtime)
      : forms_(std::make_shared<native_formats::NativeForms>(std::move(source), lease)),
        formats_(std::move(formats)),
        lease_(std::move(lease)),
        runtime_(std::move(runtime)) {}
  // The native formats of a drag's media types, in offer order, one per
  // target.
  static std::vector<native_formats::NativeFormat> formats_for(const std::vector<std::string>& mime_types);
  void fetch(const std::string& target, std::function<void(std::shared_ptr<platform::xdnd::DragBytes>)> done) override;
  // The session's data alone has no files to save.
  void direct_save(const std::string&, std::function<void(bool)> done) override { done(false); }

 private:
  std::shared_ptr<native_formats::NativeForms> forms_;
  std::vector<native_formats::NativeFormat> formats_;
  desktop::session::data::DataLease lease_;
  base::Executor runtime_;
};

class X11DragSource {
 public:
  struct SessionWindow {
    std::uint64_t remote_window_id = 0;
    std::function<std::uint64_t()> resize_counter;
    double scale = 1;  // physical pixels per logical pixel
    // The session showing the window: a drag is handed directly only to the
    // windows of its own session, and meets any other as an XDND target.
    std::uint64_t session = 0;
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
    // Its end (the session's DragCancel, a withdrawn request) ends the local
    // drag, as does the end of `status`.
    desktop::session::data::DataLease lease = {};
    // The source window's scale: positions over other programs' windows
    // are in its logical pixels.
    double scale = 1;
    // The press's server time (0: unknown).
    std::uint32_t press_time = 0;
    // The session's drag icon window, and how far right of and below the
    // pointer it follows it (16 logical pixels).
    xcb_window_t image_window = XCB_NONE;
    std::int32_t image_offset = 16;
    // The session the drag comes from (see SessionWindow::session).
    std::uint64_t session = 0;
    // The session window it was pressed in.
    std::uint64_t window_id = 0;
    // Where the button went up (root pixels), when it did before the
    // session's answer came: the drag drops there at once.
    std::optional<platform::xdnd::RootPoint> released_at = std::nullopt;
  };

  X11DragSource(platform::x11data::DataThread& thread, base::Executor runtime);
  ~X11DragSource();

  // Any thread: every session window of ours; a drag is handed directly to
  // those of its own session.
  void set_session_windows(std::unordered_map<xcb_window_t, SessionWindow> windows);
  // Any thread, after the window thread released SDL's implicit grab.
  // `started` runs on the data thread with whether the drag runs; one that
  // does not (no format a program here takes, the pointer not had) ends as a
  // drag without a drop. A drag whose button was let go first drops where it
  // went up.
  void start(Drag drag, std::function<void(bool)> started);
  // Any thread: ends the running drag from our side.
  void abort();
  // Data thread: the running drag's description, when `source_window` is
  // its XDND window and the drag comes from another session than
  // `session`.
  std::optional<OwnDragOffer> own_drag(xcb_window_t source_window, std::uint64_t session) const;
  // Any thread: the session's drag icon window that came after the drag
  // started follows the pointer from now on, `offset` pixels right of and
  // below it; a drag that no longer runs leaves it be.
  void set_image(xcb_window_t window, std::int32_t offset);

 private:
  OwnWindow locate(xcb_window_t window, platform::xdnd::RootPoint at, double scale);
  // Tells the drag side which windows are the running drag's session's.
  void set_own_windows();

  platform::x11data::DataThread& thread_;
  base::Executor runtime_;
  std::shared_ptr<platform::xdnd::X11DragSide> side_;            // made and dropped on the data thread
  std::unordered_map<xcb_window_t, SessionWindow> windows_;      // data thread
  std::uint64_t drag_session_ = 0;                               // data thread
  std::shared_ptr<NativeDrag> drag_;                             // data thread
  std::shared_ptr<platform::xdnd::DragData> drags_data_;         // data thread
  std::optional<OwnDragOffer> description_;                      // data thread: the running drag's
};

}  // namespace desktop::native
