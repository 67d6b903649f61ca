#pragma once

// The window system as the program sees it: top-level windows with their
// attributes, the desktop's global queries (monitors, pointer, stacking,
// foreground) and the events windows report. The event loop owns the
// `Desktop`; every operation here runs on the main thread and asserts it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/clipboard/clipboard.h"
#include "platform/native_window.h"

namespace platform::window {

// The window system's id of a top-level window: the X11 window id for real
// windows. Stable for the window's life; foreign windows have ids too.
using WindowId = std::uint64_t;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Logical sizes are physical pixels divided by the window's scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The largest pictures the desktop takes as a cursor and as a window icon.
inline constexpr std::uint32_t kMaxCursorSide = 256;
inline constexpr std::uint32_t kMaxWindowIconSide = 1024;

// The window types of the window manager (_NET_WM_WINDOW_TYPE). Pop-up
// menus, tooltips and drag icons are unmanaged: never framed, focused or
// listed in the stacking order.
enum class WindowType {
  normal,
  dialog,
  utility,  // a tool window
  toolbar,
  menu,
  popup_menu,
  tooltip,
  notification,
  splash,
  drag_icon,
};

enum class WindowLevel { normal, always_on_top, always_on_bottom };

enum class UserAttention {
  informational,  // flashes the taskbar entry until the window is focused
  critical,
};

// The title-bar buttons.
struct WindowButtons {
  bool close = true;
  bool minimize = true;
  bool maximize = true;
  friend bool operator==(const WindowButtons&, const WindowButtons&) = default;
};

enum class CursorIcon {
  default_arrow,
  pointer,
  text,
  wait,
  progress,
  crosshair,
  move,
  not_allowed,
  resize_ew,
  resize_ns,
  resize_nesw,
  resize_nwse,
};

// A cursor made from an image; windows share it.
class CustomCursor {
 public:
  virtual ~CustomCursor() = default;
};

using Cursor = std::variant<CursorIcon, std::shared_ptr<const CustomCursor>>;

class Window;

struct WindowAttributes {
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  // The outer (frame) top-left corner on screen, physical; absent lets the
  // window manager place the window.
  std::optional<Point> position;
  WindowType type = WindowType::normal;
  WindowLevel level = WindowLevel::normal;
  bool visible = true;
  bool resizable = true;
  WindowButtons buttons;
  bool decorations = true;
  bool maximized = false;
  bool transparent = false;
  // Takes the focus when shown.
  bool active = true;
  // Clicks and the window manager never give it the keyboard focus.
  bool accepts_focus = true;
  bool skip_taskbar = false;
  // The owner stays below it and hides with it (WM_TRANSIENT_FOR).
  const Window* owner = nullptr;
  // Groups windows on the taskbar (WM_CLASS); empty keeps the program's.
  std::string taskbar_id;
  std::optional<RgbaImage> icon;
};

// The outer frame and client area of a window, physical screen pixels.
struct WindowGeometry {
  Rect client;
  Rect outer;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// A top-level window. Dropping it destroys the native window.
class Window {
 public:
  virtual ~Window() = default;

  virtual WindowId id() const = 0;
  // The native handles for the graphics layer.
  virtual NativeWindow native() const = 0;

  virtual void set_title(std::string_view title) = 0;
  // Absent removes the icon; one past kMaxWindowIconSide is not shown.
  virtual void set_icon(const RgbaImage* icon) = 0;
  virtual void set_decorations(bool on) = 0;
  virtual void set_level(WindowLevel level) = 0;
  virtual void set_resizable(bool on) = 0;
  virtual void set_buttons(WindowButtons buttons) = 0;
  virtual void set_min_inner_size(std::optional<LogicalSize> size) = 0;
  virtual void set_max_inner_size(std::optional<LogicalSize> size) = 0;

  virtual void set_visible(bool on) = 0;
  virtual bool is_visible() const = 0;
  virtual void set_minimized(bool on) = 0;
  virtual bool is_minimized() const = 0;
  virtual void set_maximized(bool on) = 0;
  virtual bool is_maximized() const = 0;
  // Borderless full screen on the window's current monitor.
  virtual void set_fullscreen(bool on) = 0;
  virtual bool is_fullscreen() const = 0;
  // Absent clears the request.
  virtual void request_user_attention(std::optional<UserAttention> kind) = 0;

  // The outer (frame) top-left corner, physical screen pixels.
  virtual void set_outer_position(Point p) = 0;
  virtual std::optional<Point> outer_position() const = 0;
  // The client area's top-left corner on screen.
  virtual std::optional<Point> inner_position() const = 0;
  // The client area, physical pixels.
  virtual Size inner_size() const = 0;
  // Asks for a client area of this logical size; Resized follows.
  virtual void request_inner_size(LogicalSize size) = 0;
  virtual std::optional<WindowGeometry> geometry() const = 0;
  virtual double scale_factor() const = 0;

  virtual void set_cursor(const Cursor& cursor) = 0;
  virtual void set_cursor_visible(bool on) = 0;
  // Input-method text reaches this window only while allowed; the area is
  // the text cursor in logical client coordinates, where the input method
  // puts its candidates.
  virtual void set_ime_allowed(bool on) = 0;
  virtual void set_ime_cursor_area(Point position, LogicalSize size) = 0;

  // A disabled window gets no keys, pointer or wheel input (an owner while
  // its modal window is shown).
  virtual void set_enabled(bool on) = 0;
  virtual bool is_enabled() const = 0;
  // Absent clears the owner.
  virtual void set_owner(const Window* owner) = 0;
  // Empty restores the program's own grouping.
  virtual void set_taskbar_id(std::string_view id) = 0;
  // Clicks pass through the window when off.
  virtual void set_hit_test(bool on) = 0;

  // Starts the window manager's interactive move or size loop while a
  // button is held; MoveSizeBegin and MoveSizeEnd bracket it.
  enum class ResizeEdge { none, north, south, east, west, north_east, north_west, south_east, south_west };
  virtual bool begin_move_size(ResizeEdge edge) = 0;

  // Asks for a RedrawRequested event in the next pass of the loop.
  virtual void request_redraw() = 0;
};

struct Monitor {
  std::string name;
  Rect bounds;     // physical pixels on the virtual screen
  Rect work_area;  // without panels and docks
  double scale = 1.0;
  bool primary = false;
};

struct LockStates {
  bool caps_lock = false;
  bool num_lock = false;
  bool scroll_lock = false;
  friend bool operator==(const LockStates&, const LockStates&) = default;
};

// Mouse buttons held anywhere on the desktop.
struct ButtonStates {
  bool left = false;
  bool middle = false;
  bool right = false;
  bool back = false;
  bool forward = false;
  friend bool operator==(const ButtonStates&, const ButtonStates&) = default;
};

// The top-level window under the pointer and the pointer's position in its
// client area, logical pixels.
struct WindowUnderCursor {
  WindowId window = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowUnderCursor&, const WindowUnderCursor&) = default;
};

// ---------------------------------------------------------------- events

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The logical key: a W3C UI Events named key ("Enter", "Shift", "Meta"), the
// characters the key produces, or a dead or unidentified key.
struct Key {
  enum class Kind { named, character, dead, unidentified };
  Kind kind = Kind::unidentified;
  std::string value;  // the name, or the characters (UTF-8)
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyEvent {
  bool pressed = true;
  bool repeat = false;
  // Sent by another client rather than typed (X11 send_event).
  bool synthetic = false;
  // The physical key's W3C code name ("KeyA", "MetaLeft", "Numpad5"), empty
  // when unidentified.
  std::string code;
  Key key;
  // The X11 keysym with the modifiers and lock states applied, 0 when none.
  std::uint32_t keysym = 0;
  // The text the press types, empty for releases and non-printing keys.
  std::string text;
  // The server's keycode, for diagnostics.
  std::uint32_t native_code = 0;
};

namespace event {
struct Resized {
  Size size;  // client area, physical
};
struct Moved {
  Point position;  // outer top-left, physical
};
struct CloseRequested {};
struct Focused {
  bool focused = false;
};
struct ModifiersChanged {
  Modifiers modifiers;
};
struct Ime {
  enum class Kind { enabled, preedit, commit, disabled };
  Kind kind = Kind::enabled;
  std::string text;
  // The preedit cursor as byte offsets (begin, end) into the text.
  std::optional<std::pair<std::size_t, std::size_t>> cursor;
};
struct PointerMoved {
  Point position;  // client area, physical
};
struct PointerEntered {};
struct PointerLeft {};
struct PointerButton {
  std::uint8_t button = 1;  // X11 numbering: 1 left, 2 middle, 3 right, 8 back, 9 forward
  bool pressed = true;
  Point position;
};
struct Wheel {
  // Lines (steps); positive y away from the user, positive x to the right.
  double x = 0;
  double y = 0;
};
struct ScaleFactorChanged {
  double scale = 1.0;
};
struct Occluded {
  bool occluded = false;
};
struct RedrawRequested {};
struct MoveSizeBegin {};
struct MoveSizeEnd {};
}  // namespace event

using WindowEvent =
    std::variant<event::Resized, event::Moved, event::CloseRequested, event::Focused, KeyEvent,
                 event::ModifiersChanged, event::Ime, event::PointerMoved, event::PointerEntered,
                 event::PointerLeft, event::PointerButton, event::Wheel, event::ScaleFactorChanged,
                 event::Occluded, event::RedrawRequested, event::MoveSizeBegin, event::MoveSizeEnd>;

// Where the window system delivers events, on the main thread.
class WindowEventSink {
 public:
  virtual void window_event(WindowId window, WindowEvent event) = 0;

 protected:
  ~WindowEventSink() = default;
};

// ---------------------------------------------------------------- desktop

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual base::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
  // At most kMaxCursorSide pixels a side, the hotspot inside the image.
  virtual base::Result<std::shared_ptr<const CustomCursor>, std::string> create_cursor(
      const RgbaImage& image, Point hotspot) = 0;

  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Point> cursor_position() const = 0;
  virtual LockStates lock_states() const = 0;
  virtual ButtonStates button_states() const = 0;

  // The window with the keyboard focus, ours or another program's.
  virtual std::optional<WindowId> foreground() const = 0;
  virtual bool foreground_is_ours() const = 0;
  // 0 is the topmost managed window; absent for a window not in the
  // stacking order (unmanaged, hidden or unknown).
  virtual std::optional<std::size_t> z_order_index(WindowId window) const = 0;
  // Puts `a` directly above `b`. False when they lie in different bands
  // (always-on-top against normal) or the request cannot be made; true when
  // `a` is already there or the window manager was asked.
  virtual bool place_above(WindowId a, WindowId b) = 0;
  virtual std::optional<WindowUnderCursor> window_under_cursor() const = 0;
  // Brings the window to the foreground; when the desktop refuses, the
  // window asks for attention instead. Returns whether it was accepted.
  virtual bool request_foreground(Window& window) = 0;
  // The clipboard's text, on this window system's connection.
  virtual clipboard::TextClipboard& text_clipboard() = 0;

  // For the event loop only: waiting, waking and delivery.
  // True when window events can arrive, so the loop must wait here.
  virtual bool has_event_source() const = 0;
  // Blocks until an event is pending or `wake` was called.
  virtual void wait() = 0;
  // Any thread: makes the current or the next `wait` return.
  virtual void wake() = 0;
  // Delivers every pending event in order.
  virtual void dispatch(WindowEventSink& sink) = 0;
};

}  // namespace platform::window
