/*
 * Plays a whole desktop in memory so that window code can be tested without a display. Calls on a
 * FakeWindow are written to a log and change that window's record in the FakeDesktop, which also
 * keeps the stacking order, the foreground window and a queue of events. Changes put events in the
 * queue, and dispatch later hands them to the sink, so a typical loop alternates wait and
 * dispatch. Tests play the user and other programs through calls such as inject, move_size_step
 * and add_foreign_window. Everything except the wake-up flag belongs to one owner thread.
 */
#include "platform/window/testing/fake_desktop.h"

#include <algorithm>
#include <cmath>

namespace platform::window::testing {

namespace {

// Booleans pass through here too and show up in the log as 1 or 0.
std::string num(std::int64_t v) { return std::to_string(v); }

// Converts a logical length to whole pixels, with halves rounded up: 33 at scale 1.5 is 49.5 and
// gives 50. Negative values and NaN fail the comparison and give 0, and large ones stop at the
// 32-bit maximum, because converting an out-of-range double is undefined.
std::uint32_t physical(double logical, double scale) {
  double v = std::round(logical * scale);
  return v > 0 ? static_cast<std::uint32_t>(std::min(v, 4294967295.0)) : 0;
}

// Carries no image: create_cursor checks the pixels and then needs only a distinct object to hand
// out.
class FakeCursor final : public CustomCursor {};

}  // namespace

// ------------------------------------------------------------- window

FakeWindow::FakeWindow(FakeDesktop& desktop, WindowId id, const WindowAttributes&)
    : desktop_(desktop), id_(id) {}

// Uses the desktop one last time, so the desktop has to outlive its windows. Removing the record
// also drops the events still queued for this window.
FakeWindow::~FakeWindow() {
  desktop_.check_.assert_owner();
  desktop_.log("destroy " + num(id_));
  desktop_.remove_window(id_);
}

// The common start of the logging calls: check the thread, write the log line, then name the
// window's record s. It expands to several statements and declares a variable, so it must stand at
// the top of a function body and not under an if without braces. The log line is written before
// any early return, so calls that change nothing are logged as well.
#define FAKE_ENTRY(entry)              \
  desktop_.check_.assert_owner();      \
  desktop_.log(entry);                 \
  FakeWindowState& s = desktop_.at(id_)

void FakeWindow::set_title(std::string_view title) {
  FAKE_ENTRY("set_title " + num(id_) + " " + std::string(title));
  s.title = std::string(title);
}
// Only the icon's size reaches the log. The icon is not kept, and the cast merely quiets the
// warning about the unused s.
void FakeWindow::set_icon(const RgbaImage* icon) {
  FAKE_ENTRY("set_icon " + num(id_) + (icon ? " " + num(icon->width) + "x" + num(icon->height) : " none"));
  (void)s;
}
void FakeWindow::set_decorations(bool on) {
  FAKE_ENTRY("set_decorations " + num(id_) + " " + num(on));
  s.decorations = on;
}
// Restacks only when the window enters or leaves the always-on-top band. A change between two
// other levels keeps its place.
void FakeWindow::set_level(WindowLevel level) {
  FAKE_ENTRY("set_level " + num(id_) + " " + num(static_cast<int>(level)));
  // Read before the assignment below overwrites it.
  bool was_top = s.level == WindowLevel::always_on_top;
  s.level = level;
  if (was_top != (level == WindowLevel::always_on_top)) desktop_.restack_on_top(id_);
}
void FakeWindow::set_resizable(bool on) {
  FAKE_ENTRY("set_resizable " + num(id_) + " " + num(on));
  s.resizable = on;
}
void FakeWindow::set_buttons(WindowButtons b) {
  // The three flags are logged without separators, in the order close, minimize, maximize: "101"
  // means no minimize button.
  FAKE_ENTRY("set_buttons " + num(id_) + " " + num(b.close) + num(b.minimize) + num(b.maximize));
  (void)s;
}
// Logged in rounded logical units and not stored, so request_inner_size does not hold a size to
// this limit.
void FakeWindow::set_min_inner_size(std::optional<LogicalSize> size) {
  FAKE_ENTRY("set_min_inner_size " + num(id_) + (size ? " " + num(std::lround(size->width)) + "x" +
                                                           num(std::lround(size->height))
                                                     : " none"));
  (void)s;
}
void FakeWindow::set_max_inner_size(std::optional<LogicalSize> size) {
  FAKE_ENTRY("set_max_inner_size " + num(id_) + (size ? " " + num(std::lround(size->width)) + "x" +
                                                           num(std::lround(size->height))
                                                     : " none"));
  (void)s;
}
// Showing puts the window at the top of its band but does not focus it. Repeating the current
// state posts no event.
void FakeWindow::set_visible(bool on) {
  FAKE_ENTRY("set_visible " + num(id_) + " " + num(on));
  if (s.visible == on) return;
  s.visible = on;
  // Hidden windows leave the stacking order, as unmapped ones do.
  if (on) {
    desktop_.restack_on_top(id_);
  } else {
    std::erase(desktop_.order_, id_);
  }
  // Occluded states the opposite of visible, so showing the window sends false.
  desktop_.post(id_, event::Occluded{!on});
}
bool FakeWindow::is_visible() const {
  desktop_.check_.assert_owner();
  return desktop_.state(id_).visible; }
// Unlike hiding, this leaves the window in the stacking order; window_under_cursor skips it by its
// flag.
void FakeWindow::set_minimized(bool on) {
  FAKE_ENTRY("set_minimized " + num(id_) + " " + num(on));
  if (s.minimized == on) return;
  s.minimized = on;
  desktop_.post(id_, event::Occluded{on});
}
bool FakeWindow::is_minimized() const {
  desktop_.check_.assert_owner();
  return desktop_.state(id_).minimized; }
// Sets the flag alone: the client rectangle stays as it is and no event follows. Full screen works
// the same way.
void FakeWindow::set_maximized(bool on) {
  FAKE_ENTRY("set_maximized " + num(id_) + " " + num(on));
  s.maximized = on;
}
bool FakeWindow::is_maximized() const {
  desktop_.check_.assert_owner();
  return desktop_.state(id_).maximized; }
void FakeWindow::set_fullscreen(bool on) {
  FAKE_ENTRY("set_fullscreen " + num(id_) + " " + num(on));
  s.fullscreen = on;
}
bool FakeWindow::is_fullscreen() const {
  desktop_.check_.assert_owner();
  return desktop_.state(id_).fullscreen; }
// The flag says whether attention is being asked for, not which kind. Passing nothing clears it,
// and so does focusing the window.
void FakeWindow::request_user_attention(std::optional<UserAttention> kind) {
  FAKE_ENTRY("request_user_attention " + num(id_) + " " + (kind ? num(static_cast<int>(*kind)) : "none"));
  s.attention = kind.has_value();
}
// The position is that of the frame, while the record holds the client area. With insets of 4 on
// the left and 24 at the top, 100,100 is stored as 104,124. The Moved event carries the frame's
// position again.
void FakeWindow::set_outer_position(Point p) {
  FAKE_ENTRY("set_outer_position " + num(id_) + " " + num(p.x) + "," + num(p.y));
  FrameInsets f = desktop_.insets_of(s);
  Point client{p.x + f.left, p.y + f.top};
  // A move to the same place sends nothing, so code that answers Moved by setting the position
  // again does not loop.
  if (client.x == s.client.x && client.y == s.client.y) return;
  s.client.x = client.x;
  s.client.y = client.y;
  desktop_.post(id_, event::Moved{p});
}
std::optional<Point> FakeWindow::outer_position() const {
  // geometry checks the thread and always returns a value here, so it can be dereferenced
  // directly.
  auto g = geometry();
  return Point{g->outer.x, g->outer.y};
}
std::optional<Point> FakeWindow::inner_position() const {
  desktop_.check_.assert_owner();
  const auto& s = desktop_.state(id_);
  return Point{s.client.x, s.client.y};
}
Size FakeWindow::inner_size() const {
  desktop_.check_.assert_owner();
  const auto& s = desktop_.state(id_);
  return {s.client.width, s.client.height};
}
// The log shows the logical size asked for, while the record and the Resized event use pixels:
// 800x600 at scale 1.5 becomes 1200x900. An unchanged pixel size sends no event.
void FakeWindow::request_inner_size(LogicalSize size) {
  FAKE_ENTRY("request_inner_size " + num(id_) + " " + num(std::lround(size.width)) + "x" +
             num(std::lround(size.height)));
  Size p{physical(size.width, desktop_.scale_), physical(size.height, desktop_.scale_)};
  if (p.width == s.client.width && p.height == s.client.height) return;
  s.client.width = p.width;
  s.client.height = p.height;
  desktop_.post(id_, event::Resized{p});
}
// Builds the outer rectangle by growing the client area by the insets on each side. The insets are
// signed, so each pair is added first and then converted for the unsigned sizes.
std::optional<WindowGeometry> FakeWindow::geometry() const {
  desktop_.check_.assert_owner();
  const auto& s = desktop_.state(id_);
  FrameInsets f = desktop_.insets_of(s);
  return WindowGeometry{s.client,
                        {s.client.x - f.left, s.client.y - f.top,
                         s.client.width + static_cast<std::uint32_t>(f.left + f.right),
                         s.client.height + static_cast<std::uint32_t>(f.top + f.bottom)}};
}
double FakeWindow::scale_factor() const {
  desktop_.check_.assert_owner();
  return desktop_.scale_;
}
void FakeWindow::set_cursor(const Cursor& cursor) {
  FAKE_ENTRY("set_cursor " + num(id_) +
             (std::holds_alternative<CursorIcon>(cursor)
                  ? " icon " + num(static_cast<int>(std::get<CursorIcon>(cursor)))
                  : std::string(" custom")));
  s.cursor = cursor;
}
void FakeWindow::set_cursor_visible(bool on) { FAKE_ENTRY("set_cursor_visible " + num(id_) + " " + num(on)); (void)s; }
// Only the foreground window hears of the change at once, since input methods serve the focused
// window. For the others just the flag changes, which ime_preedit and ime_commit look at.
void FakeWindow::set_ime_allowed(bool on) {
  FAKE_ENTRY("set_ime_allowed " + num(id_) + " " + num(on));
  if (s.ime_allowed == on) return;
  s.ime_allowed = on;
  if (desktop_.foreground_ == id_) {
    desktop_.post(id_, event::Ime{on ? event::Ime::Kind::enabled : event::Ime::Kind::disabled, {}, {}});
  }
}
// The area is kept as given, without applying the scale; only the size is rounded to whole
// numbers.
void FakeWindow::set_ime_cursor_area(Point p, LogicalSize size) {
  FAKE_ENTRY("set_ime_cursor_area " + num(id_) + " " + num(p.x) + "," + num(p.y) + " " +
             num(std::lround(size.width)) + "x" + num(std::lround(size.height)));
  s.ime_area = {p.x, p.y, static_cast<std::uint32_t>(std::lround(size.width)),
                static_cast<std::uint32_t>(std::lround(size.height))};
}
// No event follows. The flag takes effect in inject and in the two input method calls, which
// refuse a disabled window.
void FakeWindow::set_enabled(bool on) {
  FAKE_ENTRY("set_enabled " + num(id_) + " " + num(on));
  s.enabled = on;
}
bool FakeWindow::is_enabled() const {
  desktop_.check_.assert_owner();
  return desktop_.state(id_).enabled; }
void FakeWindow::set_owner(const Window* owner) {
  FAKE_ENTRY("set_owner " + num(id_) + " " + (owner ? num(owner->id()) : "none"));
  // An owner id of 0 stands for no owner.
  s.owner = owner ? owner->id() : 0;
}
void FakeWindow::set_taskbar_id(std::string_view id) {
  FAKE_ENTRY("set_taskbar_id " + num(id_) + " " + std::string(id));
  s.taskbar_id = std::string(id);
}
// With this off, window_under_cursor looks through the window to the next one below.
void FakeWindow::set_hit_test(bool on) {
  FAKE_ENTRY("set_hit_test " + num(id_) + " " + num(on));
  s.hit_test = on;
}
// Starts the drag and returns at once. The test then moves the window with move_size_step and
// finishes with end_move_size_loop. A hidden window cannot be dragged.
bool FakeWindow::begin_move_size(ResizeEdge edge) {
  FAKE_ENTRY("begin_move_size " + num(id_) + " " + num(static_cast<int>(edge)));
  if (!s.visible) return false;
  desktop_.begin_move_size_loop(id_);
  return true;
}
// Sets a flag instead of queueing an event, so several requests before the next dispatch lead to
// one RedrawRequested. wait sees the flag and does not sleep.
void FakeWindow::request_redraw() {
  FAKE_ENTRY("request_redraw " + num(id_));
  s.redraw = true;
}

#undef FAKE_ENTRY

// ------------------------------------------------------------- desktop

FakeDesktop::FakeDesktop() {
  // The scale written here is replaced in monitors by the desktop's current one.
  monitors_ = {{"fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
}

FakeDesktop::~FakeDesktop() { check_.assert_owner(); }

// Fills in the record first, then makes the FakeWindow, and shows and focuses it last. The
// position given is the frame's and falls back to 100,100.
base::Result<std::unique_ptr<Window>, std::string> FakeDesktop::create_window(const WindowAttributes& a) {
  check_.assert_owner();
  WindowId id = next_id_++;
  log("create " + num(id) + " " + a.title);
  FakeWindowState s;
  s.title = a.title;
  s.type = a.type;
  s.level = a.level;
  Point outer = a.position.value_or(Point{100, 100});
  s.decorations = a.decorations;
  // insets_of reads the type and the decorations, so both have to be set before this call.
  FrameInsets f = insets_of(s);
  s.client = {outer.x + f.left, outer.y + f.top,
              std::max(1u, physical(a.inner_size.width, scale_)),
              std::max(1u, physical(a.inner_size.height, scale_))};
  s.resizable = a.resizable;
  s.maximized = a.maximized;
  s.owner = a.owner ? a.owner->id() : 0;
  s.taskbar_id = a.taskbar_id;
  // Must be stored before focus runs, because focus looks the window up by its id.
  windows_[id] = s;
  auto w = std::make_unique<FakeWindow>(*this, id, a);
  if (a.visible) {
    windows_[id].visible = true;
    // Menus, tooltips and drag icons bypass the window manager: they are visible but neither
    // stacked nor focused. z_order_index therefore finds nothing for them, and place_above refuses
    // them.
    bool unmanaged = a.type == WindowType::popup_menu || a.type == WindowType::tooltip ||
                     a.type == WindowType::drag_icon;
    if (!unmanaged) restack_on_top(id);
    if (a.active && a.accepts_focus && !unmanaged) focus(id);
  }
  return std::unique_ptr<Window>(std::move(w));
}

// Logs the attempt before checking it, so a refused cursor leaves a line in the log too.
base::Result<std::shared_ptr<const CustomCursor>, std::string> FakeDesktop::create_cursor(
    const RgbaImage& image, Point hotspot) {
  check_.assert_owner();
  log("create_cursor " + num(image.width) + "x" + num(image.height) + " " + num(hotspot.x) + "," +
      num(hotspot.y));
  if (image.width == 0 || image.height == 0 || image.width > kMaxCursorSide || image.height > kMaxCursorSide ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return base::make_unexpected(std::string("a cursor image must be 1 to 256 pixels square"));
  }
  // Negative values are tested before the casts, which would turn them into large numbers. The
  // hotspot must lie on a pixel: for a width of 32 the highest x is 31.
  if (hotspot.x < 0 || hotspot.y < 0 || static_cast<std::uint32_t>(hotspot.x) >= image.width ||
      static_cast<std::uint32_t>(hotspot.y) >= image.height) {
    return base::make_unexpected(std::string("a cursor's hotspot lies outside its image"));
  }
  return std::make_shared<FakeCursor>();
}

FrameInsets FakeDesktop::insets_of(const FakeWindowState& s) const {
  // Menus, tooltips and undecorated windows have no frame.
  bool framed = s.decorations && s.type != WindowType::popup_menu && s.type != WindowType::tooltip;
  return framed ? insets_ : FrameInsets{};
}

std::vector<Monitor> FakeDesktop::monitors() const {
  check_.assert_owner();
  auto m = monitors_;
  // All monitors share the desktop's one scale, set on the copy so that a change shows up at the
  // next call.
  for (auto& x : m) x.scale = scale_;
  return m;
}
std::optional<Point> FakeDesktop::cursor_position() const {
  check_.assert_owner();
  return cursor_;
}
LockStates FakeDesktop::lock_states() const {
  check_.assert_owner();
  return locks_;
}
ButtonStates FakeDesktop::button_states() const {
  check_.assert_owner();
  return buttons_;
}
std::optional<WindowId> FakeDesktop::foreground() const {
  check_.assert_owner();
  return foreground_;
}
bool FakeDesktop::foreground_is_ours() const {
  check_.assert_owner();
  // The count comes first because at throws for an id that has no record.
  return foreground_ && windows_.count(*foreground_) && !windows_.at(*foreground_).foreign;
}
std::vector<WindowId> FakeDesktop::stacking() const { return order_; }

// Index 0 is the top of the stack. Hidden and unmanaged windows have no index.
std::optional<std::size_t> FakeDesktop::z_order_index(WindowId window) const {
  check_.assert_owner();
  auto it = std::find(order_.begin(), order_.end(), window);
  if (it == order_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order_.begin());
}

// Takes the window out before putting it back, so it also works for one that was not in the list
// and cannot list one twice. With T1, T2, A, B from the top and B normal, the result is T1, T2, B,
// A.
void FakeDesktop::restack_on_top(WindowId id) {
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  // The top of the window's band: topmost windows stay above normal ones.
  auto pos = order_.begin();
  if (!topmost(id)) {
    while (pos != order_.end() && topmost(*pos)) ++pos;
  }
  order_.insert(pos, id);
}

// Puts a directly above b without moving b relative to the others: a, x, b becomes x, a, b. Both
// must be in the stacking order and in the same band, since a normal window may not rise above a
// topmost one.
bool FakeDesktop::place_above(WindowId a, WindowId b) {
  check_.assert_owner();
  log("place_above " + num(a) + " " + num(b));
  auto ia = z_order_index(a), ib = z_order_index(b);
  if (!ia || !ib || a == b) return false;
  if (topmost(a) != topmost(b)) return false;
  // Index 0 is the top, so a sits directly above b when its index is one less.
  if (*ia + 1 == *ib) return true;
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(*ia));
  // Looked up again because erasing a shifts the windows below it and makes the earlier index
  // stale.
  auto pos = std::find(order_.begin(), order_.end(), b);
  order_.insert(pos, a);
  return true;
}

// Goes through the stack from the top and takes the first window that is hit. Only the client area
// counts, so a point on a frame falls through to what is below. The right and bottom edges are
// outside: a window at x 100 and 50 wide covers 100 to 149.
std::optional<WindowUnderCursor> FakeDesktop::window_under_cursor() const {
  check_.assert_owner();
  for (WindowId id : order_) {
    const auto& s = windows_.at(id);
    if (!s.visible || s.minimized || !s.hit_test) continue;
    const Rect& c = s.client;
    if (cursor_.x >= c.x && cursor_.y >= c.y && cursor_.x < c.x + static_cast<std::int32_t>(c.width) &&
        cursor_.y < c.y + static_cast<std::int32_t>(c.height)) {
      // The position is relative to the client area and in logical units, rounded down: 5 pixels
      // in at scale 2 gives 2.
      return WindowUnderCursor{id, static_cast<std::int32_t>(std::floor((cursor_.x - c.x) / scale_)),
                               static_cast<std::int32_t>(std::floor((cursor_.y - c.y) / scale_))};
    }
  }
  return std::nullopt;
}

// Imitates a system that may refuse to hand over the foreground. While the lock is set, the window
// only asks for attention, which adds a second log line, and the caller gets false.
bool FakeDesktop::request_foreground(Window& window) {
  check_.assert_owner();
  log("request_foreground " + num(window.id()));
  if (foreground_ == window.id()) return true;
  if (foreground_lock_) {
    window.request_user_attention(UserAttention::informational);
    return false;
  }
  focus(window.id());
  return true;
}

// A window of some other program: it has a record and a place in the stack but no FakeWindow
// object, and focus posts no events to it. It takes part in stacking and hit tests like the
// others.
WindowId FakeDesktop::add_foreign_window(Rect client, WindowLevel level) {
  check_.assert_owner();
  WindowId id = next_id_++;
  FakeWindowState s;
  s.client = client;
  s.level = level;
  s.visible = true;
  s.foreign = true;
  windows_[id] = s;
  restack_on_top(id);
  return id;
}

// Clears each place that holds the id. If this was the foreground window, nothing takes its place.
void FakeDesktop::remove_window(WindowId id) {
  check_.assert_owner();
  windows_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  moving_.erase(id);
  if (foreground_ == id) foreground_.reset();
  // Otherwise dispatch would report events for a window that no longer exists.
  std::erase_if(pending_, [&](const auto& p) { return p.first == id; });
}

// The old window's loss of focus is queued before the new one's gain, so the sink sees them in
// that order. Focusing also raises the window within its band and ends its request for attention.
void FakeDesktop::focus(WindowId id) {
  check_.assert_owner();
  if (foreground_ == id) return;
  if (foreground_ && windows_.count(*foreground_) && !windows_.at(*foreground_).foreign) {
    post(*foreground_, event::Focused{false});
  }
  foreground_ = id;
  restack_on_top(id);
  auto& s = windows_.at(id);
  if (!s.foreign) {
    s.attention = false;
    post(id, event::Focused{true});
  }
}

// Plays input from the user or the system. A disabled window loses keys, pointer moves and
// buttons, wheel and input method events, while other kinds still get through.
void FakeDesktop::inject(WindowId id, WindowEvent e) {
  check_.assert_owner();
  if (!windows_.at(id).enabled &&
      (std::holds_alternative<KeyEvent>(e) || std::holds_alternative<event::PointerButton>(e) ||
       std::holds_alternative<event::PointerMoved>(e) || std::holds_alternative<event::Wheel>(e) ||
       std::holds_alternative<event::Ime>(e))) {
    return;
  }
  post(id, std::move(e));
}

void FakeDesktop::begin_move_size_loop(WindowId id) {
  check_.assert_owner();
  // A second start during a drag is ignored, so one MoveSizeBegin pairs with one MoveSizeEnd.
  if (moving_.count(id)) return;
  moving_[id] = true;
  post(id, event::MoveSizeBegin{});
}

// One step of a drag, given as the new client area in pixels. Both changes are worked out before
// the record is overwritten, and Moved goes out before Resized when both apply. Moved carries the
// frame's corner, as in set_outer_position.
void FakeDesktop::move_size_step(WindowId id, Rect client) {
  check_.assert_owner();
  auto& s = windows_.at(id);
  bool moved = client.x != s.client.x || client.y != s.client.y;
  bool resized = client.width != s.client.width || client.height != s.client.height;
  s.client = client;
  FrameInsets f = insets_of(s);
  if (moved) post(id, event::Moved{{client.x - f.left, client.y - f.top}});
  if (resized) post(id, event::Resized{{client.width, client.height}});
}

void FakeDesktop::end_move_size_loop(WindowId id) {
  check_.assert_owner();
  // erase returns 0 when no drag is running, so there is no end without a beginning.
  if (!moving_.erase(id)) return;
  post(id, event::MoveSizeEnd{});
}

// Goes to the foreground window and returns false if it cannot take composed text: it is foreign,
// disabled or has not allowed input methods. Tests can use the result to see whether the text got
// through.
bool FakeDesktop::ime_preedit(std::string text, std::optional<std::pair<std::size_t, std::size_t>> cursor) {
  check_.assert_owner();
  if (!foreground_ || !windows_.count(*foreground_)) return false;
  auto& s = windows_.at(*foreground_);
  if (s.foreign || !s.ime_allowed || !s.enabled) return false;
  post(*foreground_, event::Ime{event::Ime::Kind::preedit, std::move(text), cursor});
  return true;
}

// Has the same conditions as ime_preedit and queues two events: an empty preedit, then the commit.
bool FakeDesktop::ime_commit(std::string text) {
  check_.assert_owner();
  if (!foreground_ || !windows_.count(*foreground_)) return false;
  auto& s = windows_.at(*foreground_);
  if (s.foreign || !s.ime_allowed || !s.enabled) return false;
  // An input method clears its preedit before it commits.
  post(*foreground_, event::Ime{event::Ime::Kind::preedit, {}, std::nullopt});
  post(*foreground_, event::Ime{event::Ime::Kind::commit, std::move(text), std::nullopt});
  return true;
}

// Only queues the event. The sink is called from dispatch alone, so a setter does not call back
// into the code that used it. The queue has no lock and belongs to the owner thread.
void FakeDesktop::post(WindowId id, WindowEvent e) {
  pending_.emplace_back(id, std::move(e));
  wake();
}

// Returns at once when dispatch would have work, either a queued event or a window with its redraw
// flag set. Otherwise it sleeps until wake is called.
void FakeDesktop::wait() {
  check_.assert_owner();
  if (!pending_.empty()) return;
  for (const auto& [id, w] : windows_) {
    if (w.redraw) return;
  }
  std::unique_lock lock(mu_);
  // The flag guards against waking without cause, and it remembers a wake that came before the
  // wait began, which would be lost if only the notification counted.
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

// Does not check the owner and touches only what the mutex guards, so another thread can use it to
// end a wait.
void FakeDesktop::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

// Delivers the queued events first and the redraws afterwards, so a window hears of its new size
// before it is asked to paint.
void FakeDesktop::dispatch(WindowEventSink& sink) {
  check_.assert_owner();
  // What woke the loop so far is handled in this pass (the loop checks its
  // own queue before it waits again).
  {
    std::lock_guard lock(mu_);
    // Cleared before the events are handled, not after: a wake that arrives while the sink runs
    // then stays set and ends the next wait.
    woken_ = false;
  }
  // Runs until the queue is empty, so events that the sink causes are delivered in the same pass.
  while (!pending_.empty()) {
    // Taken out of the queue before the sink sees it, because the sink may add events or remove a
    // window's events from the same queue.
    auto [id, e] = std::move(pending_.front());
    pending_.pop_front();
    sink.window_event(id, std::move(e));
  }
  for (auto& [id, s] : windows_) {
    // The flag is cleared before the call, so a window that asks for another redraw while painting
    // keeps that request for the next pass.
    if (std::exchange(s.redraw, false)) sink.window_event(id, event::RedrawRequested{});
  }
}

}  // namespace platform::window::testing
