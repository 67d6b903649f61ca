#pragma once

// The drop targets of the session windows on the X display: each window's
// DropTarget is driven by the XDND target side of the X data thread, and a
// declared drag reads its data from XdndSelection.

#include <xcb/xcb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/oneshot.h"
#include "desktop/seamless/drop_target/drop_target.h"
#include "platform/xdnd/x11_drop_side.h"

namespace desktop::seamless {

// A drop's data, read from the drag's source while the drop lasts.
class XdndDropSource final : public data::DataSource {
 public:
  explicit XdndDropSource(std::weak_ptr<platform::xdnd::X11DropSide> side) : side_(std::move(side)) {}
  base::Task<data::FormatRead> read(std::string mime_type) override;
  // The drag's latest XdndPosition or XdndDrop time, which reads name.
  void set_time(std::uint32_t time) { time_.store(time); }

 private:
  std::weak_ptr<platform::xdnd::X11DropSide> side_;
  std::atomic<std::uint32_t> time_{XCB_CURRENT_TIME};
};

// The files of a source that offers XdndDirectSave0 (an archive manager):
// at the drop the source saves into a fresh 0700 folder of ours, and what it
// saved there, files and folders, is what the drop carries. The folder goes
// with the last holder, on `runtime`'s blocking pool: by then the files'
// offer has opened what it serves.
class DirectSaveFiles final : public DroppedFileSource {
 public:
  DirectSaveFiles(std::weak_ptr<platform::xdnd::X11DropSide> side, std::uint32_t source, base::Executor runtime);
  ~DirectSaveFiles() override;
  // Any thread, once: the drop happened at `time`.
  void dropped(std::uint32_t time);
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override;

 private:
  std::weak_ptr<platform::xdnd::X11DropSide> side_;
  std::uint32_t source_;
  std::mutex mu_;
  std::optional<base::ReplySender<std::uint32_t>> drop_;
  std::optional<base::ReplyReceiver<std::uint32_t>> dropped_;
  base::Executor runtime_;
  std::string folder_;  // under mu_
};

// The data of such a drag: every format straight from its session, except
// the lists of its files, which name the files where this machine holds
// them and come, as from any source, through XdndSelection.
class OwnDragSource final : public data::DataSource {
 public:
  OwnDragSource(std::shared_ptr<data::DataSource> session, std::shared_ptr<data::DataSource> selection)
      : session_(std::move(session)), selection_(std::move(selection)) {}
  base::Task<data::FormatRead> read(std::string mime_type) override;

 private:
  std::shared_ptr<data::DataSource> session_;
  std::shared_ptr<data::DataSource> selection_;
};

class X11DropTargets {
 public:
  struct Window {
    std::uint64_t window_id = 0;
    DropEventSink events;
    std::function<std::uint64_t()> resize_counter;
    double scale = 1.0;  // window pixels per logical pixel
    // Makes the file source of a drop that lists files; none: the window's
    // session takes no files, and a drop's files are not claimed.
    std::function<std::shared_ptr<DroppedFileSource>(std::shared_ptr<data::DataSource>)> file_source;
    // Data thread: the description of a drag of another of our sessions
    // whose XDND source window this is; none for any other drag.
    std::function<std::optional<OwnDragOffer>(std::uint32_t source_window)> own_drag;
  };

  // Starts on the data thread; `thread` outlives this and the drops still
  // waiting on `runtime`.
  X11DropTargets(platform::x11data::DataThread& thread, base::Executor runtime);
  ~X11DropTargets();

  // Any thread; the window is a session window of the same display.
  void add(xcb_window_t window, Window setup);
  void remove(xcb_window_t window);

 private:
  platform::x11data::DataThread& thread_;
  base::Executor runtime_;
  std::shared_ptr<platform::xdnd::X11DropSide> side_;  // made and dropped on the data thread
  std::unordered_map<xcb_window_t, std::unique_ptr<DropTarget>> targets_;  // data thread
};

}  // namespace desktop::seamless
