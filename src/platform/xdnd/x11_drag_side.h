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
// XdndSelection to the target: TARGETS, and each target's bytes read from
// the drag's data in pieces, incrementally (INCR) above the property limit
// in steps as large as one request carries, so that at most two steps of a
// transfer are held at a time besides the piece being read.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <deque>
#include <map>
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
// How long a transfer of our selection waits for the drag's data or for the
// reader's next step.
inline constexpr auto kTransferStepLimit = std::chrono::seconds(30);
// The bytes of one read of the drag's data.
inline constexpr std::size_t kPieceBytes = 64 * 1024;
// Transfers of our selection served at once.
inline constexpr std::size_t kMaxTransfers = 16;

// How a started drag took the pointer.
enum class GrabOutcome : std::uint8_t {
  taken,      // the pointer is the drag's and its button is down
  not_taken,  // another grab held it past kGrabHandOffLimit
  // The button was let go before the drag could run: it drops at once where
  // the button went up (or where the pointer is, when that is not known).
  released,
};

class X11DragSide final : public x11data::EventHandler, public std::enable_shared_from_this<X11DragSide> {
 public:
  explicit X11DragSide(x11data::DataThread& thread);
  ~X11DragSide() override;

  // Data thread. Session windows of ours are handed the drag directly.
  void set_own_windows(std::unordered_set<xcb_window_t> windows) { own_ = std::move(windows); }
  // Data thread. Grabs the pointer (see above) and starts the drag;
  // `started` tells how the grab went; when it was not taken the drag is
  // over and the listener hears nothing. A drag whose button is up by then
  // is dropped at once where it was let go, `released_at` when the caller
  // saw the button go up, else where the pointer is: its target hears of it
  // as of a drag released there, and the listener as of any other drop.
  // `targets` are X targets (at most 64). With `direct_save_name` the drag
  // also offers XdndDirectSave0 under that suggested name. `press_time` is
  // the server time of the press that started the drag, for the selection's
  // ownership (0: unknown, the first grabbed event's time is taken). False,
  // and nothing starts, when no target could be named on the server.
  bool start(std::vector<std::string> targets, std::optional<std::string> direct_save_name,
             std::uint32_t press_time, DragListener& listener, std::shared_ptr<DragData> data,
             std::function<void(GrabOutcome)> started, std::optional<RootPoint> released_at = std::nullopt);
  void settle_own_drop(bool accepted);
  // Data thread. Ends the running drag from our side: the pointer is let
  // go and the target hears XdndLeave.
  void abort();
  // Data thread. `window` (override-redirect, one of the session's) is the
  // drag's image: it stops taking input and, while the pointer is held,
  // follows it `offset` pixels right of and below it.
  void set_image(xcb_window_t window, std::int32_t offset);
  bool running() const { return engine_ && engine_->running(); }
  // Transfers of our selection in progress (for tests); direct saves count
  // among them.
  std::size_t transfers() const { return transfers_.size() + direct_saves_; }
  // The bytes of one INCR step: whole pieces, as many as a request carries.
  std::size_t incr_step() const { return step_; }

  xcb_window_t window() const { return window_; }
  void on_event(const xcb_generic_event_t& event) override;

 private:
  void try_grab(x11data::DataThread::Clock::time_point until, std::function<void(GrabOutcome)> started);
  struct Pointer {
    bool button_down = false;
    RootPoint at;
  };
  std::optional<Pointer> pointer();
  // Drops the drag at `at` once the server told the time (a property change
  // of our window answers with it).
  void drop_released(RootPoint at, std::function<void(GrabOutcome)> started);
  void on_server_time(std::uint32_t time);
  std::optional<DragTarget> target_at(RootPoint at);
  void own_selection(std::uint32_t time);
  void follow_image(RootPoint at);
  void serve(const xcb_selection_request_event_t& request);
  void serve_direct_save(const xcb_selection_request_event_t& request);
  void end_grab();
  void arm_timeout();

  // One reader's conversion of one target.
  struct Transfer {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    xcb_atom_t target = 0;
    xcb_timestamp_t time = 0;
    std::shared_ptr<DragBytes> bytes;
    std::uint64_t length = 0;
    std::uint64_t written = 0;    // bytes the reader was given
    std::uint64_t next_read = 0;  // where the next read of the data starts
    bool incr = false;
    std::uint32_t events_before = 0;  // what we selected on the requestor before
    bool reading = false;   // a read of the data is out
    bool wanted = false;    // the reader deleted the last piece
    bool notified = false;  // SelectionNotify went out
    std::deque<std::vector<std::uint8_t>> ready;  // the next pieces, read ahead
    std::uint64_t ready_bytes = 0;
    x11data::DataThread::TimerId timer = 0;
  };
  using Transfers = std::map<std::uint64_t, Transfer>;
  void notify(const Transfer& t, xcb_atom_t property);
  void on_bytes(std::uint64_t id, std::shared_ptr<DragBytes> bytes);
  void read_next(std::uint64_t id, Transfer& t);
  void on_piece(std::uint64_t id, DragBytes::Piece piece);
  // False: the transfer ended.
  bool take_piece(Transfers::iterator it, DragBytes::Piece piece);
  void pump(Transfers::iterator it);
  void restart_timer(std::uint64_t id, Transfer& t);
  void give_up(std::uint64_t id);
  void end_transfer(Transfers::iterator it);
  void on_requestor_deleted(xcb_window_t window, xcb_atom_t property);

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
  std::uint32_t press_time_ = 0;
  // A released drag waiting for the server's time.
  struct Released {
    RootPoint at;
    std::function<void(GrabOutcome)> started;
  };
  std::optional<Released> released_;
  xcb_atom_t time_atom_ = 0;
  xcb_window_t image_ = XCB_NONE;
  std::int32_t image_offset_ = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> image_at_;
  bool owns_selection_ = false;
  xcb_atom_t targets_atom_ = 0, incr_ = 0, utf8_ = 0;
  Transfers transfers_;
  std::uint64_t next_transfer_ = 1;
  std::size_t direct_saves_ = 0;  // XdndDirectSave0 requests not answered yet
  std::size_t step_ = kPieceBytes;
};

}  // namespace platform::xdnd
