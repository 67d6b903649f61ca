#pragma once

// A scriptable desktop for tests: windows with frames of a chosen size, a
// stacking order with an always-on-top band, windows of other programs, a
// window manager's move or size loop played step by step, a foreground
// lock that refuses focus requests, and an input method whose composition
// phases the test drives. Every call lands in a journal.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard/testing/fake_clipboard.h"
#include "platform/window/thread_check.h"
#include "platform/window/window.h"

namespace platform::window::testing {

struct FrameInsets {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class FakeDesktop;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeDesktop& desktop, WindowId id, const WindowAttributes& a);
  ~FakeWindow() override;

  WindowId id() const override { return id_; }
  NativeWindow native() const override { return {nullptr, id_}; }
  void set_title(std::string_view title) override;
  void set_icon(const RgbaImage* icon) override;
  void set_decorations(bool on) override;
  void set_level(WindowLevel level) override;
  void set_resizable(bool on) override;
  void set_buttons(WindowButtons buttons) override;
  void set_min_inner_size(std::optional<LogicalSize> size) override;
  void set_max_inner_size(std::optional<LogicalSize> size) override;
  void set_visible(bool on) override;
  bool is_visible() const override;
  void set_minimized(bool on) override;
  bool is_minimized() const override;
  void set_maximized(bool on) override;
  bool is_maximized() const override;
  void set_fullscreen(bool on) override;
  bool is_fullscreen() const override;
  void request_user_attention(std::optional<UserAttention> kind) override;
  void set_outer_position(Point p) override;
  std::optional<Point> outer_position() const override;
  std::optional<Point> inner_position() const override;
  Size inner_size() const override;
  void request_inner_size(LogicalSize size) override;
  std::optional<WindowGeometry> geometry() const override;
  double scale_factor() const override;
  void set_cursor(const Cursor& cursor) override;
  void set_cursor_visible(bool on) override;
  void set_ime_allowed(bool on) override;
  void set_ime_cursor_area(Point position, LogicalSize size) override;
  void set_enabled(bool on) override;
  bool is_enabled() const override;
  void set_owner(const Window* owner) override;
  void set_taskbar_id(std::string_view id) override;
  void set_hit_test(bool on) override;
  bool begin_move_size(ResizeEdge edge) override;
  void request_redraw() override;

 private:
  FakeDesktop& desktop_;
  WindowId id_;
};

// What the fake knows of each window, ours or foreign.
struct FakeWindowState {
  std::string title;
  WindowType type = WindowType::normal;
  WindowLevel level = WindowLevel::normal;
  Rect client;  // physical screen pixels
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  bool enabled = true;
  bool hit_test = true;
  bool ime_allowed = false;
  Rect ime_area;
  bool attention = false;
  bool foreign = false;
  WindowId owner = 0;
  std::string taskbar_id;
  std::optional<Cursor> cursor;
  bool redraw = false;
};

class FakeDesktop final : public Desktop {
 public:
  FakeDesktop();
  ~FakeDesktop() override;

  // --- Desktop
  base::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override;
  base::Result<std::shared_ptr<const CustomCursor>, std::string> create_cursor(
      const RgbaImage& image, Point hotspot) override;
  std::vector<Monitor> monitors() const override;
  std::optional<Point> cursor_position() const override;
  LockStates lock_states() const override;
  ButtonStates button_states() const override;
  std::optional<WindowId> foreground() const override;
  bool foreground_is_ours() const override;
  std::optional<std::size_t> z_order_index(WindowId window) const override;
  bool place_above(WindowId a, WindowId b) override;
  std::optional<WindowUnderCursor> window_under_cursor() const override;
  bool request_foreground(Window& window) override;
  clipboard::TextClipboard& text_clipboard() override { return clipboard_; }
  bool has_event_source() const override { return true; }
  void wait() override;
  void wake() override;
  void dispatch(WindowEventSink& sink) override;

  // --- the script
  clipboard::testing::FakeTextClipboard& fake_clipboard() { return clipboard_; }
  std::vector<std::string> journal() const { return journal_; }
  void clear_journal() { journal_.clear(); }
  void set_frame_insets(FrameInsets insets) { insets_ = insets; }
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  void set_scale(double scale) { scale_ = scale; }
  void set_lock_states(LockStates s) { locks_ = s; }
  void set_button_states(ButtonStates s) { buttons_ = s; }
  // Focus requests are refused while the lock is on (another program holds
  // the foreground); the window then asks for attention.
  void set_foreground_lock(bool on) { foreground_lock_ = on; }
  // A window of another program, on top of its band.
  WindowId add_foreign_window(Rect client, WindowLevel level = WindowLevel::normal);
  void remove_window(WindowId id);
  void move_cursor(Point p) { cursor_ = p; }
  // The user focuses a window (ours or foreign).
  void focus(WindowId id);
  // Queues an event of a window as if the system had sent it.
  void inject(WindowId id, WindowEvent e);
  // The window manager's move or size loop: begin, steps, end.
  void begin_move_size_loop(WindowId id);
  void move_size_step(WindowId id, Rect client);
  void end_move_size_loop(WindowId id);
  // The input method: preedit text with its byte cursor, then a commit or
  // an empty preedit, to the focused window that allows it. False when no
  // window takes input-method text.
  bool ime_preedit(std::string text, std::optional<std::pair<std::size_t, std::size_t>> cursor);
  bool ime_commit(std::string text);
  // Topmost first, every window in the stacking order.
  std::vector<WindowId> stacking() const;
  const FakeWindowState& state(WindowId id) const { return windows_.at(id); }
  bool in_move_size(WindowId id) const { return moving_.count(id) != 0; }

 private:
  friend class FakeWindow;
  FakeWindowState& at(WindowId id) { return windows_.at(id); }
  FrameInsets insets_of(const FakeWindowState& s) const;
  void log(std::string entry) { journal_.push_back(std::move(entry)); }
  void post(WindowId id, WindowEvent e);
  void restack_on_top(WindowId id);
  bool topmost(WindowId id) const { return windows_.at(id).level == WindowLevel::always_on_top; }

  ThreadCheck check_;
  std::map<WindowId, FakeWindowState> windows_;
  std::vector<WindowId> order_;  // topmost first
  std::vector<std::string> journal_;
  FrameInsets insets_{4, 24, 4, 4};
  std::vector<Monitor> monitors_;
  double scale_ = 1.0;
  LockStates locks_;
  ButtonStates buttons_;
  bool foreground_lock_ = false;
  std::optional<WindowId> foreground_;
  Point cursor_;
  WindowId next_id_ = 0x100;
  std::map<WindowId, bool> moving_;

  clipboard::testing::FakeTextClipboard clipboard_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::deque<std::pair<WindowId, WindowEvent>> pending_;  // main thread only
};

}  // namespace platform::window::testing
