#pragma once

// The XDND source side on the X data thread, for a drag out of a session
// window. The press that starts it was taken in an SDL window, so SDL's
// connection holds the pointer's implicit grab: the window thread releases
// it first (XUngrabPointer on SDL's display, then a flush), and `start`
// takes an active grab of pointer and keyboard on a window of the data
// connection, retrying while the server still shows SDL's grab. From then on
// the data thread sees every motion, the release and Escape, finds the
// top-level under the pointer (XdndAware, XdndProxy honoured, our session
// windows marked as our own), drives the drag engine, and serves
// XdndSelection to the target.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/x11data/data_thread.h"
#include "platform/xdnd/drag_data.h"
#include "platform/xdnd/drag_engine.h"

namespace platform::xdnd {

inline constexpr auto kGrabHandOffLimit = std::chrono::milliseconds(500);
// How long a released drag waits for the target's status and XdndFinished.
inline constexpr auto kDragAnswerLimit = std::chrono::seconds(30);

class X11DragSide final : public x11data::EventHandler, public std::enable_shared_from_this<X11DragSide> {
 public:
  explicit X11DragSide(x11data::DataThread& thread);
  ~X11DragSide() override;

  // Data thread. Session windows of ours are handed the drag directly.
  void set_own_windows(std::unordered_set<xcb_window_t> windows) { own_ = std::move(windows); }
  // Data thread. Grabs the pointer (see above) and starts the drag;
  // `started` tells whether the grab was taken in time (without it the
  // listener hears `ended` at once).
  // With `direct_save_name` the drag also offers XdndDirectSave0 under that
  // suggested name.
  void start(std::vector<std::string> mime_types, std::optional<std::string> direct_save_name,
             DragListener& listener, std::shared_ptr<DragData> data, std::function<void(bool grabbed)> started);
  void settle_own_drop(bool accepted);
  bool running() const { return engine_ && engine_->running(); }

  xcb_window_t window() const { return window_; }
  bool on_event(const xcb_generic_event_t& event) override;

 private:
  void try_grab(x11data::DataThread::Clock::time_point until, std::function<void(bool)> started);
  std::optional<DragTarget> target_at(RootPoint at);
  void serve(const xcb_selection_request_event_t& request);
  void serve_direct_save(const xcb_selection_request_event_t& request);
  void end_grab();
  void arm_timeout();

  x11data::DataThread& thread_;
  xcb_connection_t* c_;
  Atoms atoms_;
  xcb_window_t window_;
  xcb_keycode_t escape_ = 0;
  std::unordered_set<xcb_window_t> own_;
  std::vector<xcb_atom_t> types_;
  std::unique_ptr<DragEngine> engine_;
  DragListener* listener_ = nullptr;
  std::shared_ptr<DragData> data_;
  bool grabbed_ = false;
  x11data::DataThread::TimerId timeout_ = 0;
};

}  // namespace platform::xdnd
