#pragma once

// The window host of one seamless session: every remote window as a local
// top-level window, drawn from its canvas, and the local user's input, focus
// and geometry turned back into host events for the session. Main thread
// only; the session is reached only through the host-event queue and the
// shared canvas map.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "desktop/native/drag_source/drag_gesture.h"
#include "desktop/native/host/cursor_cache.h"
#include "desktop/native/host/geometry.h"
#include "desktop/native/host/keys.h"
#include "desktop/native/host/native_drags.h"
#include "desktop/native/host/presenter.h"
#include "desktop/native/host/window_record.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/frames/window_sizes.h"
#include "desktop/session/seamless/events/seamless_events.h"
#include "platform/window/window.h"

namespace desktop::native::host {

namespace pw = ::platform::window;
namespace iv1 = ::marquen::norla::virtualdesktop::input::v1;
namespace cv1 = ::marquen::norla::virtualdesktop::cursor::v1;
using session::HostEvent;
using session::SeamlessEvent;

// How long a press let go before the session said whether it started a drag
// waits for that answer (checked on each pass of the loop): a round trip on
// a slow link, and a retransmission.
inline constexpr auto kHeldReleaseLimit = std::chrono::seconds(3);

// The resize counter of each window's last record, shared with the drop
// targets of the windows.
struct ResizeCounters {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> counters;
};

struct PendingGeometry {
  enum class Kind { move, resize, none };
  Rect rect;
  std::uint64_t counter = 0;
  Kind kind = Kind::none;
};

struct LocalWindow {
  std::unique_ptr<pw::Window> window;
  std::unique_ptr<PresentSurface> surface;
  std::uint64_t window_id = 0;
  std::optional<std::uint64_t> owner;
  std::vector<std::uint8_t> icon_hash;
  base::Clock::time_point frame_time{};
  std::optional<base::Clock::time_point> local_resize_since;
  std::optional<base::Clock::time_point> last_report;
  PendingGeometry pending_geometry;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t applied_counter = 0;
  bool tool = false;
  bool shown = false;
  bool presented = false;
  bool hidden = false;
  bool maximized = false;
  bool minimized = false;
  bool occluded = false;
  bool minimized_for_hidden = false;
  bool placed_locally = false;
  bool disabled_by_modal = false;
  bool listed = false;
  bool decorated = true;
  bool always_on_top = false;
  bool no_activate = false;
  bool ime_allowed = false;
};

struct WindowListItem {
  std::string title;
  std::optional<::marquen::norla::virtualdesktop::v1::Icon> icon;
  std::uint64_t window_id = 0;
  friend bool operator==(const WindowListItem&, const WindowListItem&) = default;
};

class SeamlessHost {
 public:
  // The windows a session may have at once, as many as the session keeps
  // sizes for.
  static constexpr std::size_t kMaxWindows = session::WindowSizes::kMaxWindows;

  struct Options {
    // Tests pass a manual clock; the real one otherwise.
    const base::Clock* clock = nullptr;
    // The preedit popup; none shows the composition only in the session.
    std::unique_ptr<PreeditDisplay> preedit;
    // The desktop's drag and drop; none: no drags in or out.
    std::unique_ptr<NativeDrags> drags;
  };

  SeamlessHost(base::Sender<HostEvent> events, session::SharedCanvasMap canvases, std::string session_tag,
               pw::Desktop& desktop, Options options);
  ~SeamlessHost();
  SeamlessHost(const SeamlessHost&) = delete;
  SeamlessHost& operator=(const SeamlessHost&) = delete;

  // A session event. Without a presenter (no renderer yet) every event is
  // still applied or kept: records are stored and their windows made by the
  // next event that comes with one.
  void apply_session_event(WindowPresenter* presenter, SeamlessEvent event);
  // A window event of one of the host's windows (see native_ids()).
  void handle_window_event(WindowPresenter* presenter, pw::WindowId native, const pw::WindowEvent& event);
  // Once per turn of the event loop.
  void about_to_wait();

  // The window manager's move or size loop of a window ended.
  void end_system_move(pw::WindowId native);

  std::vector<WindowListItem> sorted_windows() const;
  void focus_window(std::uint64_t window_id);
  void set_title_label(std::optional<std::string> label);
  // The session's machine is out of reach (false) or back: the titles say so.
  void set_reachable(bool reachable);
  bool reachable() const { return reachable_; }

  bool owns_native(pw::WindowId native) const { return native_ids_.contains(native); }
  const std::string& session_tag() const { return session_tag_; }
  std::uint64_t windows_revision() const { return windows_revision_; }
  std::shared_ptr<ResizeCounters> resize_counters() const { return resize_counters_; }
  // For tests and the application's menus.
  const LocalWindow* local_window(std::uint64_t window_id) const;
  bool has_record(std::uint64_t window_id) const { return windows_.contains(window_id); }
  std::size_t cached_cursors() const { return cursors_.size(); }

 private:
  void retitle_windows();

  struct Press {
    std::uint64_t window_id = 0;
    std::uint64_t input_seq = 0;
    Point position;
  };
  struct PointerAt {
    std::uint64_t window_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
  };
  struct ReleasedPointer {
    std::uint64_t window_id = 0;
    std::uint64_t input_seq = 0;
    Point press;
    Point release;
  };
  // A press let go outside its window before the session answered whether
  // it started a drag there. The session does not hear the release yet: a
  // drag the answer starts takes it, as a running drag takes the release,
  // and drops where it went up; otherwise it is sent then.
  struct HeldRelease {
    Press press;
    Point at;      // in the press window's logical pixels
    Point screen;  // where the button went up
    base::Clock::time_point due;
  };
  struct SystemMove {
    std::uint64_t window_id = 0;
    std::uint64_t press_seq = 0;
    Point press;
    Rect client;
    Point frame_offset;
    Point start_cursor;
    Point pointer;
    std::uint32_t button = 0;
    std::int32_t direction = 0;
  };
  struct Composition {
    std::string input_context_id;
    std::uint64_t composition_id = 0;
    std::uint64_t window_id = 0;
    std::uint64_t focus_serial = 0;
    std::uint64_t resize_counter = 0;
  };
  struct CaretArea {
    std::uint64_t window_id = 0;
    Rect rect;
    friend bool operator==(const CaretArea&, const CaretArea&) = default;
  };

  // Sending.
  void send(HostEvent event);
  void send_input(iv1::ClientMessage message);
  void send_window_message(wv1::ClientMessage message);
  std::uint64_t next_seq() { return ++input_seq_; }
  iv1::LockState lock_state() const;

  // Windows.
  void apply_window(WindowPresenter* presenter, const wv1::Window& record);
  void create_local_window(WindowPresenter& presenter, const wv1::Window& record);
  void configure_local_window(LocalWindow& local, const wv1::Window& record, const wv1::Window* previous,
                              bool moving);
  void apply_icons(LocalWindow& local, const wv1::Window& record);
  void apply_session_size(LocalWindow& local, const wv1::Window& record, bool moving);
  void remove_window(std::uint64_t window_id);
  LocalWindow* find_local(std::uint64_t window_id);
  const pw::Window* owner_window(const LocalWindow& local) const;

  // Geometry.
  std::optional<Rect> session_position(std::uint64_t window_id, int depth = 0) const;
  std::optional<Point> local_position(std::optional<Point> session, const LocalWindow* owner) const;
  void move_to_session_geometry(std::uint64_t window_id);
  // A drag icon of the running drag's window goes to the drag, which places
  // it; true when it did.
  bool hand_over_drag_image(std::uint64_t window_id);
  // The running drag ended: its image is hidden for good.
  void end_drag_image();
  void place_new_window(std::uint64_t window_id);
  void report_geometry(std::uint64_t window_id);
  void report_all_geometry();
  void send_configure(std::uint64_t window_id);
  void finish_move(std::uint64_t window_id);
  void flick_window(std::uint64_t window_id, std::int32_t direction, Point from, Point to);
  void follow_system_move(std::uint64_t window_id);
  Point screen_to_window(const LocalWindow& local, Point screen, Point origin) const;

  // Visibility and presentation.
  void follow_session_visibility();
  void apply_modality();
  void report_visibility(std::uint64_t window_id);
  void present_window(std::uint64_t window_id);

  // Session events.
  void on_window_gone(std::uint64_t window_id);
  void on_activate(std::uint64_t window_id);
  void on_canvases_changed(WindowPresenter* presenter, const std::vector<std::uint64_t>& ids);
  void on_text_input_state(iv1::TextInputState state);
  void on_move_resize(const wv1::WindowInitiateMoveResize& request);
  void on_drag_source(session::DragSourceAnswer answer);
  void apply_cursor();

  // Local events.
  void on_resized(LocalWindow& local, pw::Size size);
  void on_focused(LocalWindow& local, bool focused);
  void on_pointer_moved(LocalWindow& local, Point position);
  void on_button(LocalWindow& local, const pw::event::PointerButton& button);
  void release_button(std::uint32_t button);
  void handle_key(std::uint64_t window_id, const pw::KeyEvent& key);
  void flush_pointer_motion();
  void request_drag_source();
  // A release of the press whose drag the session was asked about, outside
  // its window: held back until the answer (true), or not (false).
  bool hold_release_for_drag();
  // Withdraws the pending request; a release held for it goes to the
  // session now.
  void withdraw_drag_source_request();
  void send_held_release();
  // Withdraws the pending drag-source request and ends the running drag.
  void cancel_drag_source();
  void activate_local_window(std::uint64_t window_id);
  void restore_popup_stacking();

  // Input method.
  void on_ime(std::uint64_t window_id, const pw::event::Ime& ime);
  void send_composition(const Composition& c, iv1::CompositionPhase phase, std::string text,
                        std::uint32_t begin, std::uint32_t end);
  void send_composition_key(const Composition& c, const std::string& code, bool pressed);
  void cancel_composition();
  void update_ime_cursor_area();
  void update_caret_area(std::string_view text, std::optional<std::pair<std::size_t, std::size_t>> cursor);
  void hide_preedit();

  base::Clock::time_point now() const { return clock_->now(); }

  pw::Desktop& desktop_;
  const base::Clock* clock_;
  std::string session_tag_;
  std::optional<std::string> title_label_;
  bool reachable_ = true;
  base::Sender<HostEvent> events_;
  session::SharedCanvasMap canvases_;
  std::shared_ptr<ResizeCounters> resize_counters_;
  WindowRecords windows_;
  std::map<std::uint64_t, LocalWindow> local_windows_;
  std::unordered_map<pw::WindowId, std::uint64_t> native_ids_;
  std::optional<std::uint64_t> grab_;
  std::optional<std::uint64_t> focused_;
  std::map<std::uint32_t, Press> gestures_;
  std::optional<SystemMove> system_move_;
  std::optional<ReleasedPointer> last_released_;
  std::optional<std::uint64_t> last_flicked_press_;
  std::optional<PointerAt> pending_motion_;
  std::optional<PointerAt> last_pointer_;
  double wheel_x_ = 0;
  double wheel_y_ = 0;
  // Text input.
  std::optional<iv1::TextInputState> text_input_;
  std::optional<Composition> composition_;
  std::optional<CaretArea> local_caret_;
  std::unordered_map<std::string, std::optional<Composition>> composition_keys_;
  HeldKeys held_keys_;
  std::unique_ptr<PreeditDisplay> preedit_;
  // Drag and drop.
  std::unique_ptr<NativeDrags> drags_;
  DragGesture drag_gesture_;
  std::optional<std::string> native_drag_id_;
  std::optional<HeldRelease> held_release_;
  std::optional<std::uint64_t> native_drag_window_;  // where the running drag was pressed
  std::optional<std::uint64_t> drag_image_;          // the session's drag icon the running drag carries
  std::set<std::uint64_t> spent_drag_images_;        // icons of drags that ended: hidden for good
  // Cursor.
  std::optional<cv1::Cursor> cursor_;
  CursorCache cursors_;
  // Statistics.
  base::Clock::time_point fps_since_;
  std::unordered_map<std::uint64_t, std::uint32_t> frame_counts_;
  std::optional<base::Clock::time_point> last_no_frame_check_;
  std::uint64_t input_seq_ = 0;
  std::uint64_t windows_revision_ = 0;
  pw::Modifiers modifiers_;
  // Windows refused past kMaxWindows; only the first is logged.
  std::uint64_t refused_windows_ = 0;
  bool read_only_ = true;
  bool driving_ = false;
  bool windows_complete_ = false;
  bool focus_lost_ = false;
  bool composition_cancel_pending_ = false;
};

}  // namespace desktop::native::host
