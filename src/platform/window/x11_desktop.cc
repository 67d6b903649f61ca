/*
 * Implements windows and the desktop on SDL2, with direct Xlib and xcb requests on SDL's own
 * display connection for what SDL does not offer. open_x11_desktop() starts SDL, takes the display
 * from a hidden helper window and hands both to X11Desktop, which finds its X11Window objects by
 * SDL id and by X id. The event loop alternates wait() and dispatch(). dispatch() sends the events
 * that window calls posted, then SDL's queue, in which raw X events travel beside SDL's own, then
 * events posted meanwhile, and last the redraws. Windows take themselves off the desktop's lists
 * when destroyed, so they must go before it.
 */
#include "platform/window/x11_desktop.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "platform/event_loop.h"
#include "platform/window/key_map.h"
#include "platform/window/thread_check.h"

namespace platform::window {

namespace {

constexpr std::string_view kTarget = "desktop_seamless::platform";
// The WM_CLASS that set_taskbar_id() writes for an empty id.
constexpr const char* kDefaultClass = "marquen-norla-desktop";
// The stacking order is read for at most this many windows.
constexpr long kMaxStacking = 10000;

// Set when open_x11_desktop() succeeds and cleared at the end of ~X11Desktop(). SDL's state is the
// process's: with two desktops at once, the first to go would shut SDL down under the other.
bool g_open = false;

// Xlib's default error handler ends the process. A foreign window can vanish
// between two requests, so requests on windows run under a trap that only
// records the error.
int g_trapped_errors = 0;
int trap_handler(Display*, XErrorEvent*) {
  ++g_trapped_errors;
  return 0;
}
// One scope of trapped requests. Handler and counter are shared by the process, so traps must not
// nest: a new one sets the counter back to 0 and the outer one would lose the errors counted so
// far.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : d_(d) {
    // X errors arrive late. This sync brings in those of earlier requests while the old handler is
    // still in place, so they are not counted here.
    XSync(d_, False);
    g_trapped_errors = 0;
    old_ = XSetErrorHandler(trap_handler);
  }
  ~ErrorTrap() { finish(); }
  // True when no request under the trap failed.
  bool finish() {
    // old_ doubles as the mark of an open trap: finish() can be called early for its result, and
    // the destructor's call then leaves the handler alone.
    if (old_) {
      // Waits until the server has dealt with the requests under the trap; an error arriving after
      // the next line would go to the restored handler.
      XSync(d_, False);
      XSetErrorHandler(old_);
      old_ = nullptr;
    }
    return g_trapped_errors == 0;
  }

 private:
  Display* d_;
  int (*old_)(Display*, XErrorEvent*) = nullptr;
};

// Atoms are interned once, when the desktop is made, because each XInternAtom may cost a round
// trip to the server.
struct Atoms {
  Atom net_wm_window_type, net_wm_state, net_wm_state_above, net_wm_state_below,
      net_client_list_stacking, net_active_window, net_frame_extents, net_restack_window,
      net_wm_moveresize, net_wm_user_time, net_wm_pid, net_wm_icon, motif_wm_hints, wm_state;
  // Indexed by the numeric value of WindowType in create_window(), so the names below must keep
  // the enum's order: tooltip is 6 and names[6] is _NET_WM_WINDOW_TYPE_TOOLTIP. A new window type
  // needs a name here and a larger array and loop bound.
  Atom types[10];
  explicit Atoms(Display* d) {
    // False asks the server to create a name it does not know yet, so atoms exist even before a
    // window manager has used them.
    auto a = [&](const char* n) { return XInternAtom(d, n, False); };
    net_wm_window_type = a("_NET_WM_WINDOW_TYPE");
    net_wm_state = a("_NET_WM_STATE");
    net_wm_state_above = a("_NET_WM_STATE_ABOVE");
    net_wm_state_below = a("_NET_WM_STATE_BELOW");
    net_client_list_stacking = a("_NET_CLIENT_LIST_STACKING");
    net_active_window = a("_NET_ACTIVE_WINDOW");
    net_frame_extents = a("_NET_FRAME_EXTENTS");
    net_restack_window = a("_NET_RESTACK_WINDOW");
    net_wm_moveresize = a("_NET_WM_MOVERESIZE");
    net_wm_user_time = a("_NET_WM_USER_TIME");
    net_wm_pid = a("_NET_WM_PID");
    net_wm_icon = a("_NET_WM_ICON");
    motif_wm_hints = a("_MOTIF_WM_HINTS");
    wm_state = a("WM_STATE");
    const char* names[10] = {"_NET_WM_WINDOW_TYPE_NORMAL",  "_NET_WM_WINDOW_TYPE_DIALOG",
                             "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                             "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                             "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                             "_NET_WM_WINDOW_TYPE_SPLASH",  "_NET_WM_WINDOW_TYPE_DND"};
    for (int i = 0; i < 10; ++i) types[i] = a(names[i]);
  }
};

// Reads a 32-bit property of at most `max` items; empty when absent.
std::vector<unsigned long> read_cardinals(Display* d, ::Window w, Atom prop, Atom type, long max) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The window may belong to another program and vanish before the request is served; the error is
  // then only counted and the result stays empty.
  ErrorTrap trap(d);
  // The length counts 32-bit units, so `max` is the number of items; a longer property is cut
  // there without notice, as `after` is not looked at.
  if (XGetWindowProperty(d, w, prop, 0, max, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib stores 32-bit items as unsigned long, whatever the size of long, so the array is
    // stepped in longs.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  trap.finish();
  return out;
}

// Converts without the undefined behaviour of an out-of-range cast: NaN becomes 0 and values past
// either end stop at that end. The cast cuts the fraction towards zero, so callers round or floor
// first.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

// Logical to physical pixels, rounded to the nearest: 101 at a scale of 1.25 is 126.25 and gives
// 126. Too large a product stops at 4294967295 instead of overflowing the cast.
std::uint32_t physical(double logical, double scale) {
  double v = std::round(logical * scale);
  // Written as a negation so that NaN, for which every comparison is false, ends up here as 0
  // together with zero and negative sizes.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

// The desktop's scale: the Xft.dpi resource over 96, or 1.
double scale_from_resources(std::string_view s) {
  std::size_t pos = 0;
  // A match counts only at the start of the text or of a line. In "foo.Xft.dpi: 120" the name
  // belongs to another resource, so the search goes on 8 characters later, the length of
  // "Xft.dpi:".
  while ((pos = s.find("Xft.dpi:", pos)) != std::string_view::npos) {
    if (pos == 0 || s[pos - 1] == '\n') break;
    pos += 8;
  }
  if (pos == std::string_view::npos) return 1.0;
  // atof skips leading blanks and stops at the first character that is no part of a number, such
  // as the line's end. The short copy gives it the terminated string it needs, which a view does
  // not promise.
  double dpi = std::atof(std::string(s.substr(pos + 8, 16)).c_str());
  // Text that is no number reads as 0 and falls back to 1, as do negative values and 1536 or more.
  // The scale is thus above 0 and below 16, and can be divided by; 144 gives 1.5.
  return dpi > 0 && dpi < 96 * 16 ? dpi / 96.0 : 1.0;
}

// The root's RESOURCE_MANAGER as it is now (Xlib keeps only the value it
// found when the connection opened). At most 1 MiB is read.
double read_scale(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  double scale = 1.0;
  // The length is in 32-bit units: (1 << 20) / 4 of them are the 1 MiB. The text itself has format
  // 8, so n counts bytes.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, (1 << 20) / 4, False,
                         XA_STRING, &type, &format, &n, &after, &data) == Success &&
      data && format == 8) {
    scale = scale_from_resources(std::string_view(reinterpret_cast<const char*>(data), n));
  }
  if (data) XFree(data);
  return scale;
}

// Premultiplied ARGB as X11 cursors and icons want it.
SDL_Surface* make_surface(const RgbaImage& image, bool premultiply) {
  // On a little-endian machine ABGR8888 lies in memory as R, G, B, A, the byte order of RgbaImage,
  // so each byte keeps its place within the pixel.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), 32,
                                                  SDL_PIXELFORMAT_ABGR8888);
  if (!s) return nullptr;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The surface is stepped by its pitch, which may include padding, while the source rows are
    // packed at width * 4 bytes.
    auto* row = static_cast<std::uint8_t*>(s->pixels) + static_cast<std::size_t>(y) * s->pitch;
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (std::uint32_t x = 0; x < image.width * 4; x += 4) {
      std::uint8_t a = src[x + 3];
      for (int c = 0; c < 3; ++c) {
        // Adding 127 makes the division round to the nearest: a channel of 200 at alpha 128 is
        // (25600 + 127) / 255 = 100. Full alpha leaves the channel unchanged.
        row[x + c] = premultiply ? static_cast<std::uint8_t>((src[x + c] * a + 127) / 255) : src[x + c];
      }
      row[x + 3] = a;
    }
  }
  return s;
}

// make_surface() reads the pixels without checking bounds, so its callers test the image here
// first. The byte count must match exactly, and the product is formed in size_t so that it does
// not wrap at 32 bits.
bool image_is_valid(const RgbaImage& image, std::uint32_t max_side) {
  return image.width > 0 && image.height > 0 && image.width <= max_side &&
         image.height <= max_side &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

// Owns the SDL cursor and frees it with the last shared reference. A window keeps such a reference
// in cursor_, so the caller may drop its own while the cursor is in use.
class X11Cursor final : public CustomCursor {
 public:
  explicit X11Cursor(SDL_Cursor* c) : cursor(c) {}
  ~X11Cursor() override { SDL_FreeCursor(cursor); }
  SDL_Cursor* cursor;
};

// What a raw key event gave at the moment SDL read it: the keyboard
// mapping may change before the event is handled (typing a character
// outside the keymap remaps a spare key for one press).
struct RawKey {
  // Serial, keycode and type together tell keysym_for() which queued event this record belongs to.
  unsigned long serial = 0;
  unsigned int keycode = 0;
  int type = 0;
  KeySym keysym = NoSymbol;
};

// SDL's clipboard, served from SDL's own connection while the loop runs.
class SdlTextClipboard final : public clipboard::TextClipboard {
 public:
  std::string text() override {
    check_.assert_owner();
    char* t = SDL_GetClipboardText();
    // SDL returns its own allocation: it is copied, then released with SDL_free. A null result
    // reads as empty text.
    std::string out = t ? t : "";
    SDL_free(t);
    return out;
  }
  base::Result<void, std::string> set_text(std::string_view text) override {
    check_.assert_owner();
    // SDL wants a terminated string, which a string_view does not guarantee, hence the copy.
    if (SDL_SetClipboardText(std::string(text).c_str()) != 0) {
      return base::make_unexpected(std::string("the clipboard cannot be written: ") + SDL_GetError());
    }
    return {};
  }

 private:
  ThreadCheck check_;
};

class X11Desktop;

// One top-level window, known by its SDL handle and by its X id. SDL does the work where it can;
// the rest is written as X properties or sent to the window manager. SDL has one cursor and one
// text-input state for the whole process, so each window remembers its own and applies it when the
// pointer or the focus comes to it.
class X11Window final : public Window {
 public:
  X11Window(X11Desktop& desktop, SDL_Window* sdl, ::Window xid, const WindowAttributes& a);
  ~X11Window() override;

  WindowId id() const override { return xid_; }
  NativeWindow native() const override;

  void set_title(std::string_view title) override {
    check_.assert_owner();
    SDL_SetWindowTitle(sdl_, std::string(title).c_str());
  }
  void set_icon(const RgbaImage* icon) override;
  void set_decorations(bool on) override {
    check_.assert_owner();
    decorated_ = on;
    SDL_SetWindowBordered(sdl_, on ? SDL_TRUE : SDL_FALSE);
    // Comes after SDL's call because SDL's X11 driver writes the same property for the border,
    // without the functions that write_motif_hints() lists.
    write_motif_hints();
  }
  void set_level(WindowLevel level) override;
  void set_resizable(bool on) override {
    check_.assert_owner();
    resizable_ = on;
    SDL_SetWindowResizable(sdl_, on ? SDL_TRUE : SDL_FALSE);
    // The resize and maximize functions in the hints both depend on resizable_, so the hints are
    // written again.
    write_motif_hints();
  }
  void set_buttons(WindowButtons buttons) override {
    check_.assert_owner();
    buttons_ = buttons;
    write_motif_hints();
  }
  void set_min_inner_size(std::optional<LogicalSize> size) override {
    check_.assert_owner();
    // The limit is turned into physical pixels with the scale of this moment: 400 by 300 at 1.5
    // becomes 600 by 450. A later change of scale does not convert it again; the caller sets it
    // anew on ScaleFactorChanged if it should follow.
    double s = scale_factor();
    SDL_SetWindowMinimumSize(sdl_, size ? static_cast<int>(physical(size->width, s)) : 0,
                             size ? static_cast<int>(physical(size->height, s)) : 0);
  }
  void set_max_inner_size(std::optional<LogicalSize> size) override {
    check_.assert_owner();
    double s = scale_factor();
    SDL_SetWindowMaximumSize(sdl_, size ? static_cast<int>(physical(size->width, s)) : 0,
                             size ? static_cast<int>(physical(size->height, s)) : 0);
  }
  void set_visible(bool on) override {
    check_.assert_owner();
    on ? SDL_ShowWindow(sdl_) : SDL_HideWindow(sdl_);
  }
  bool is_visible() const override { return flag(SDL_WINDOW_SHOWN); }
  void set_minimized(bool on) override {
    check_.assert_owner();
    on ? SDL_MinimizeWindow(sdl_) : SDL_RestoreWindow(sdl_);
  }
  bool is_minimized() const override { return flag(SDL_WINDOW_MINIMIZED); }
  void set_maximized(bool on) override {
    check_.assert_owner();
    on ? SDL_MaximizeWindow(sdl_) : SDL_RestoreWindow(sdl_);
  }
  bool is_maximized() const override { return flag(SDL_WINDOW_MAXIMIZED); }
  void set_fullscreen(bool on) override {
    check_.assert_owner();
    SDL_SetWindowFullscreen(sdl_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  }
  bool is_fullscreen() const override { return flag(SDL_WINDOW_FULLSCREEN_DESKTOP); }
  void request_user_attention(std::optional<UserAttention> kind) override {
    check_.assert_owner();
    // Sets the urgency hint and _NET_WM_STATE_DEMANDS_ATTENTION until the
    // window is focused.
    SDL_FlashWindow(sdl_, kind ? SDL_FLASH_UNTIL_FOCUSED : SDL_FLASH_CANCEL);
  }

  void set_outer_position(Point p) override;
  std::optional<Point> outer_position() const override {
    auto g = geometry();
    if (!g) return std::nullopt;
    return Point{g->outer.x, g->outer.y};
  }
  std::optional<Point> inner_position() const override {
    auto g = geometry();
    if (!g) return std::nullopt;
    return Point{g->client.x, g->client.y};
  }
  Size inner_size() const override {
    check_.assert_owner();
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }
  void request_inner_size(LogicalSize size) override {
    check_.assert_owner();
    double s = scale_factor();
    // X11 has no window of zero width or height, so a side that rounds to 0 is asked for as 1
    // pixel.
    SDL_SetWindowSize(sdl_, static_cast<int>(std::max(1u, physical(size.width, s))),
                      static_cast<int>(std::max(1u, physical(size.height, s))));
  }
  std::optional<WindowGeometry> geometry() const override;
  double scale_factor() const override;

  void set_cursor(const Cursor& cursor) override;
  void set_cursor_visible(bool on) override;
  void set_ime_allowed(bool on) override;
  void set_ime_cursor_area(Point position, LogicalSize size) override;
  void set_enabled(bool on) override {
    check_.assert_owner();
    // Nothing is told to the server. raw_event() and dispatch() look at the flag and drop keys,
    // text, pointer motion, buttons and wheel; focus, enter, leave and modifier changes still go
    // out.
    enabled_ = on;
  }
  bool is_enabled() const override { return enabled_; }
  void set_owner(const Window* owner) override;
  void set_taskbar_id(std::string_view id) override;
  void set_hit_test(bool on) override;
  bool begin_move_size(ResizeEdge edge) override;
  void request_redraw() override {
    check_.assert_owner();
    // Only a mark, so several requests before the end of a dispatch() give one RedrawRequested.
    redraw_ = true;
  }

  // For the desktop.
  Uint32 sdl_id() const { return SDL_GetWindowID(sdl_); }
  void apply_pointer_state();
  void apply_text_input();
  // Clears the mark while reading it, so a request made by the handler of RedrawRequested counts
  // for the next pass.
  bool take_redraw() { return std::exchange(redraw_, false); }
  bool redraw_pending() const { return redraw_; }
  // True from begin_move_size() until end_move_size(); it keeps MoveSizeBegin and MoveSizeEnd
  // strictly paired when several signs of the end arrive.
  bool in_move_size = false;
  bool focused = false;
  // Occluded: hidden, minimised, or wholly covered by other windows.
  bool occluded = false;
  // `unmapped` and `obscured` are the two inputs of `occluded`, kept apart because different
  // events change them. `occluded` itself holds the value last reported; update_occlusion()
  // compares the two sides.
  bool unmapped = false;
  bool obscured = false;
  // The outer position last reported, so that a move event which leaves the frame in place is not
  // passed on.
  std::optional<Point> last_outer;

 private:
  // Reads the flags SDL keeps for the window, which follow the events SDL has processed, and makes
  // no request to the server.
  bool flag(Uint32 f) const {
    check_.assert_owner();
    return (SDL_GetWindowFlags(sdl_) & f) != 0;
  }
  void write_motif_hints();

  X11Desktop& desktop_;
  ThreadCheck check_;
  // Owned: the destructor destroys it, and xid_ names the X window that goes with it.
  SDL_Window* sdl_;
  ::Window xid_;
  bool decorated_;
  bool resizable_;
  WindowButtons buttons_;
  bool enabled_ = true;
  bool redraw_ = false;
  Cursor cursor_ = CursorIcon::default_arrow;
  bool cursor_visible_ = true;
  bool ime_allowed_ = false;
  // The text cursor's place in physical client pixels, as SDL takes it; the initial value serves
  // until set_ime_cursor_area() is called.
  SDL_Rect ime_area_{0, 0, 1, 20};
};

// The one desktop of the process. It owns the helper window, the wake descriptor and SDL's running
// state, and borrows SDL's display connection. Windows belong to the callers of create_window();
// the containers here hold plain pointers to them.
class X11Desktop final : public Desktop {
 public:
  X11Desktop(SDL_Window* helper, Display* display, int wake_fd)
      : helper_(helper), display_(display), wake_fd_(wake_fd), atoms_(display), scale_(read_scale(display)) {
    // A watch runs as an event is put into SDL's queue, earlier than dispatch() takes it out. That
    // is the moment at which the cached keyboard mapping still fits the key.
    SDL_AddEventWatch(&X11Desktop::watch, this);
    Bool supported = False;
    // Held keys then repeat as presses without releases in between.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    // The lock indicators are followed through their change events, so that
    // a key press does not wait for a request to the server.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    // The server assigns the event number at run time, and XKB events share that one number. If
    // either call fails, follows_indicators_ stays false and lock_states() asks the server on each
    // call.
    if (XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor) &&
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbIndicatorStateNotifyMask, XkbIndicatorStateNotifyMask)) {
      follows_indicators_ = true;
    }
    // The array has no initialiser, while system_cursor() and the destructor both take a null
    // entry to mean that the cursor was not made yet.
    for (int i = 0; i < SDL_NUM_SYSTEM_CURSORS; ++i) system_cursors_[i] = nullptr;
    // Property changes on the root tell of a new Xft.dpi; SDL's own
    // selection on the root is kept.
    XWindowAttributes root{};
    XGetWindowAttributes(display_, DefaultRootWindow(display_), &root);
    // XSelectInput replaces the client's whole mask for the window, so the present one is read
    // first and extended. Without PropertyChangeMask raw_event() would see no PropertyNotify for
    // the root.
    XSelectInput(display_, DefaultRootWindow(display_), root.your_event_mask | PropertyChangeMask);
  }
  ~X11Desktop() override {
    check_.assert_owner();
    // A window's destructor calls forget() on this object and SDL_DestroyWindow(), so both the
    // desktop and SDL must still be there when it runs.
    assert(windows_.empty() && "windows go before the window system");
    // The watch holds a pointer to this object and the calls below can still cause events, so it
    // is removed first.
    SDL_DelEventWatch(&X11Desktop::watch, this);
    for (auto* c : system_cursors_) {
      if (c) SDL_FreeCursor(c);
    }
    SDL_DestroyWindow(helper_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    SDL_Quit();
    ::close(wake_fd_);
    // Cleared last, so a new desktop can be opened only after SDL is fully down.
    g_open = false;
  }

  base::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override;
  base::Result<std::shared_ptr<const CustomCursor>, std::string> create_cursor(
      const RgbaImage& image, Point hotspot) override {
    check_.assert_owner();
    if (!image_is_valid(image, kMaxCursorSide)) {
      return base::make_unexpected(std::string("a cursor image must be 1 to 256 pixels square"));
    }
    // The hotspot is a pixel of the image: with a width of 32, x may be 0 to 31.
    if (hotspot.x < 0 || hotspot.y < 0 || static_cast<std::uint32_t>(hotspot.x) >= image.width ||
        static_cast<std::uint32_t>(hotspot.y) >= image.height) {
      return base::make_unexpected(std::string("a cursor's hotspot lies outside its image"));
    }
    SDL_Surface* s = make_surface(image, true);
    if (!s) return base::make_unexpected(std::string("a cursor could not be made: ") + SDL_GetError());
    SDL_Cursor* c = SDL_CreateColorCursor(s, hotspot.x, hotspot.y);
    SDL_FreeSurface(s);
    if (!c) return base::make_unexpected(std::string("a cursor could not be made: ") + SDL_GetError());
    return std::make_shared<X11Cursor>(c);
  }

  std::vector<Monitor> monitors() const override {
    check_.assert_owner();
    std::vector<Monitor> out;
    int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
      SDL_Rect b{}, u{};
      if (SDL_GetDisplayBounds(i, &b) != 0) continue;
      // Without a known work area the monitor counts as free of panels.
      if (SDL_GetDisplayUsableBounds(i, &u) != 0) u = b;
      const char* name = SDL_GetDisplayName(i);
      // The scale is one value for the whole desktop, so monitors do not differ in it. SDL lists
      // the primary display as number 0.
      out.push_back({name ? name : "", to_rect(b), to_rect(u), scale_, i == 0});
    }
    return out;
  }
  std::optional<Point> cursor_position() const override {
    check_.assert_owner();
    auto q = query_pointer();
    if (!q) return std::nullopt;
    return Point{q->root_x, q->root_y};
  }
  // Asked with every key press: the indicators' state is asked of the
  // server once, then followed through its change events.
  LockStates lock_states() const override {
    check_.assert_owner();
    // Looked up on the first call and again after raw_event() has cleared the bits for a new
    // keymap. Each name costs a request, so the masks are kept.
    if (!lock_bits_) {
      auto bit = [&](const char* name) -> unsigned {
        int index = -1;
        if (!XkbGetNamedIndicator(display_, XInternAtom(display_, name, False), &index, nullptr,
                                  nullptr, nullptr) ||
            index < 0 || index >= XkbNumIndicators) {
          // An empty mask makes lock_states_of() report that lock as off.
          return 0;
        }
        return 1u << index;
      };
      lock_bits_ = LockBits{bit("Caps Lock"), bit("Num Lock"), bit("Scroll Lock")};
    }
    if (!indicators_) {
      unsigned state = 0;
      // On failure nothing is stored: the locks read as off this time and the next call asks
      // again.
      if (XkbGetIndicatorState(display_, XkbUseCoreKbd, &state) != Success) return {};
      // The value may be kept only while change events update it; otherwise it would go stale, so
      // it is used once and dropped.
      if (!follows_indicators_) return lock_states_of(state);
      indicators_ = state;
    }
    return lock_states_of(*indicators_);
  }
  ButtonStates button_states() const override {
    check_.assert_owner();
    auto q = query_pointer();
    if (!q) return {};
    ButtonStates states{(q->mask & Button1Mask) != 0, (q->mask & Button2Mask) != 0,
                        (q->mask & Button3Mask) != 0, false, false};
    // The core protocol has no mask bits for the back and forward buttons
    // (8 and 9); the input extension's pointer query has every button.
    int pointer = 0;
    // XIQueryPointer needs a device id, and this call gives the pointer that belongs to this
    // client.
    if (has_xinput2() && XIGetClientPointer(display_, None, &pointer)) {
      ::Window root = 0, child = 0;
      double rx = 0, ry = 0, wx = 0, wy = 0;
      XIButtonState buttons{};
      XIModifierState mods{};
      XIGroupState group{};
      if (XIQueryPointer(display_, pointer, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy,
                         &buttons, &mods, &group)) {
        // Buttons 8 and 9 are bits in the second byte of the mask, so a mask of one byte says
        // nothing about them and both stay false.
        if (buttons.mask_len >= 2) {
          states.back = XIMaskIsSet(buttons.mask, 8);
          states.forward = XIMaskIsSet(buttons.mask, 9);
        }
        // Xlib allocates the mask for the caller, who has to free it even when it was too short to
        // be used.
        XFree(buttons.mask);
      }
    }
    return states;
  }
  bool has_xinput2() const {
    // SDL has announced its XInput 2 version on this connection when the
    // server has the extension; announcing another one is an X error, so
    // only the extension's presence is asked here.
    if (!xinput2_) {
      int opcode = 0, event = 0, error = 0;
      xinput2_ = XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) == True;
    }
    return *xinput2_;
  }
  std::optional<WindowId> foreground() const override {
    check_.assert_owner();
    auto v = read_cardinals(display_, DefaultRootWindow(display_), atoms_.net_active_window,
                            XA_WINDOW, 1);
    // The window manager writes None here while no window has the focus; that reads the same as a
    // missing property.
    if (v.empty() || v[0] == None) return std::nullopt;
    return static_cast<WindowId>(v[0]);
  }
  bool foreground_is_ours() const override {
    check_.assert_owner();
    auto f = foreground();
    if (!f) return false;
    // Windows made here are recognised without another request. For others the process id in
    // _NET_WM_PID decides, which covers windows that this process opened by other means.
    if (by_xid_.count(static_cast<::Window>(*f))) return true;
    auto pid = read_cardinals(display_, static_cast<::Window>(*f), atoms_.net_wm_pid, XA_CARDINAL, 1);
    return !pid.empty() && pid[0] == static_cast<unsigned long>(::getpid());
  }
  std::optional<std::size_t> z_order_index(WindowId window) const override {
    check_.assert_owner();
    auto list = stacking();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == window) return i;
    }
    return std::nullopt;
  }
  bool place_above(WindowId a, WindowId b) override;
  std::optional<WindowUnderCursor> window_under_cursor() const override;
  bool request_foreground(Window& window) override {
    check_.assert_owner();
    auto f = foreground();
    bool already = f && *f == window.id();
    base::log::debug(kTarget, "native focus requested without keyboard input",
                     {{"handle", std::to_string(window.id())}, {"accepted", already ? "true" : "asked"}});
    if (already) return true;
    // SDL sends _NET_ACTIVE_WINDOW; the window manager decides. The
    // attention request stays until the window is focused.
    auto it = by_xid_.find(static_cast<::Window>(window.id()));
    // Only windows of this desktop can be raised, since the SDL window is needed for it.
    if (it == by_xid_.end()) return false;
    SDL_RaiseWindow(sdl_window(*it->second));
    window.request_user_attention(UserAttention::informational);
    // True means asked, not focused: if the window manager agrees, a Focused event follows later.
    return true;
  }

  clipboard::TextClipboard& text_clipboard() override {
    check_.assert_owner();
    return clipboard_;
  }

  bool has_event_source() const override { return true; }
  void wait() override {
    check_.assert_owner();
    // A redraw asked for while the last pass ran, or an event posted then,
    // is delivered by the next dispatch: no waiting for another event first.
    if (!posted_.empty()) return;
    for (auto* w : windows_) {
      if (w->redraw_pending()) return;
    }
    // SDL's own wait is woken from other threads by a message sent through
    // the X server to the helper window: a round trip through another
    // process for every wake-up. The loop sleeps on the display connection
    // and an eventfd instead, as SDL's wait does on the connection alone.
    SDL_PumpEvents();
    // Events that SDL or Xlib has already read no longer make the descriptor readable. Without
    // this check and the next one poll() could sleep while they wait.
    if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return;
    // QueuedAfterFlush also sends the buffered requests, so the server does not miss them while
    // the loop sleeps.
    if (XEventsQueued(display_, QueuedAfterFlush) > 0) return;
    // Either descriptor ends the sleep: the connection for X events, the eventfd for wake(). There
    // is no timeout, and a signal only restarts the poll.
    std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
    // Drained only after the sleep: a wake-up sent before it stays pending.
    std::uint64_t count = 0;
    // Reading an eventfd returns the sum of the writes and sets it to 0, so many wake() calls cost
    // one pass of the loop.
    if (fds[1].revents & POLLIN) (void)!::read(wake_fd_, &count, sizeof count);
  }
  void wake() override {
    // Touches neither SDL nor Xlib and therefore makes no thread check. The count stays in the
    // eventfd until wait() reads it, so a wake-up sent while nobody waits is not lost.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  void dispatch(WindowEventSink& sink) override;

  // For windows.
  Display* display() const { return display_; }
  const Atoms& atoms() const { return atoms_; }
  double scale() const { return scale_; }
  SDL_Window* sdl_window(X11Window& w) const { return SDL_GetWindowFromID(w.sdl_id()); }
  void forget(X11Window* w, Uint32 sdl_id, ::Window xid) {
    // Events the window posted but that were not taken up by dispatch() go with it. SDL events
    // still queued for it find no entry in by_sdl_ and are dropped there.
    std::erase_if(posted_, [&](const auto& p) { return p.first == xid; });
    by_sdl_.erase(sdl_id);
    by_xid_.erase(xid);
    windows_.erase(w);
  }
  SDL_Cursor* system_cursor(CursorIcon icon);
  // For events that calls on a window cause. No sink is at hand there, so they wait for
  // dispatch(), which empties the list before and after SDL's queue.
  void post(WindowId id, WindowEvent e) { posted_.push_back({id, std::move(e)}); }
  X11Window* focused_window() const {
    for (auto* w : windows_) {
      if (w->focused) return w;
    }
    return nullptr;
  }
  std::vector<unsigned long> stacking() const {
    // Bottom to top on the wire; topmost first here.
    auto list = read_cardinals(display_, DefaultRootWindow(display_),
                               atoms_.net_client_list_stacking, XA_WINDOW, kMaxStacking);
    std::reverse(list.begin(), list.end());
    return list;
  }
  bool has_state(::Window w, Atom state) const {
    auto v = read_cardinals(display_, w, atoms_.net_wm_state, XA_ATOM, 64);
    return std::find(v.begin(), v.end(), state) != v.end();
  }

 private:
  static Rect to_rect(const SDL_Rect& r) {
    return {r.x, r.y, static_cast<std::uint32_t>(std::max(r.w, 0)),
            static_cast<std::uint32_t>(std::max(r.h, 0))};
  }
  // Needs lock_bits_ to be filled, which lock_states() does first. With caps on bit 0 and num on
  // bit 1, a state of 2 gives num lock alone.
  LockStates lock_states_of(unsigned lit) const {
    return {(lit & lock_bits_->caps) != 0, (lit & lock_bits_->num) != 0,
            (lit & lock_bits_->scroll) != 0};
  }
  // `child` is the direct child of the root under the pointer, often a window manager's frame, and
  // None over the bare root. `mask` holds the core buttons and the modifiers.
  struct PointerQuery {
    ::Window child;
    int root_x, root_y;
    unsigned int mask;
  };
  std::optional<PointerQuery> query_pointer() const {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False means that the pointer is on another screen than this root, where the coordinates
    // would say nothing about it.
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy,
                       &mask)) {
      return std::nullopt;
    }
    return PointerQuery{child, rx, ry, mask};
  }
  // Runs on whichever thread pushes an event: only the main thread's
  // keyboard events are looked at.
  static int watch(void* self, SDL_Event* e) {
    if (e->type != SDL_SYSWMEVENT || e->syswm.msg->subsystem != SDL_SYSWM_X11) return 0;
    XEvent& x = e->syswm.msg->msg.x11.event;
    // Xlib caches the keyboard mapping. It is refreshed here, as the event is queued, so that a
    // key press right behind it is looked up in the new mapping. The call takes a mutable event,
    // hence the copy.
    if (x.type == MappingNotify) {
      XMappingEvent copy = x.xmapping;
      XRefreshKeyboardMapping(&copy);
      return 0;
    }
    if (x.type != KeyPress && x.type != KeyRelease) return 0;
    auto* d = static_cast<X11Desktop*>(self);
    RawKey k{x.xkey.serial, x.xkey.keycode, x.type, NoSymbol};
    XKeyEvent copy = x.xkey;
    char buf[32];
    XLookupString(&copy, buf, sizeof buf, &k.keysym, nullptr);
    // The request to the server is made only when the cached mapping has no symbol, as it costs a
    // round trip.
    if (k.keysym == NoSymbol) k.keysym = server_keysym(copy);
    d->raw_keys_.push_back(k);
    // keysym_for() takes the records out during dispatch(). The cap keeps the queue bounded when
    // no dispatch comes; the oldest record goes, and its event is looked up afresh.
    if (d->raw_keys_.size() > 1024) d->raw_keys_.pop_front();
    return 0;
  }
  // A key the cached mapping does not know, asked of the server: a spare
  // key bound for one character (xdotool, remote typing tools).
  static KeySym server_keysym(const XKeyEvent& x) {
    // The server returns `per` symbols for the one keycode: the first is the plain symbol, the
    // second the shifted one. Shift with an empty second entry falls back to the first, which
    // suits a spare key bound to a single character.
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(x.display, static_cast<KeyCode>(x.keycode), 1, &per);
    if (!syms) return NoSymbol;
    KeySym sym = NoSymbol;
    bool shifted = (x.state & ShiftMask) != 0;
    if (per > 1 && shifted && syms[1] != NoSymbol) sym = syms[1];
    else if (per > 0) sym = syms[0];
    XFree(syms);
    return sym;
  }
  // The records lie in the order of the events, so those ahead of the match belong to events that
  // did not get here and are dropped. When none matches, the queue ends up empty and the symbol is
  // looked up in the mapping as it is now.
  KeySym keysym_for(const XKeyEvent& x) {
    while (!raw_keys_.empty()) {
      RawKey k = raw_keys_.front();
      raw_keys_.pop_front();
      if (k.serial == x.serial && k.keycode == x.keycode && k.type == x.type) return k.keysym;
    }
    XKeyEvent copy = x;
    KeySym sym = NoSymbol;
    char buf[32];
    XLookupString(&copy, buf, sizeof buf, &sym, nullptr);
    return sym == NoSymbol ? server_keysym(x) : sym;
  }
  void raw_event(WindowEventSink& sink, const XEvent& x);
  void sdl_window_event(WindowEventSink& sink, X11Window& w, const SDL_WindowEvent& e);
  // Null for the helper window and for windows already destroyed; callers then skip the event.
  X11Window* window_for(Uint32 sdl_id) const {
    auto it = by_sdl_.find(sdl_id);
    return it == by_sdl_.end() ? nullptr : it->second;
  }
  // Reports only a change of the combined state: a fully covered window that is then minimised
  // sends nothing more, and restoring it while still covered sends nothing either.
  void update_occlusion(WindowEventSink& sink, X11Window& w) {
    bool now = w.unmapped || w.obscured;
    if (now == w.occluded) return;
    w.occluded = now;
    sink.window_event(w.id(), event::Occluded{now});
  }
  // Several X and SDL events can show the end of the loop. The first one clears the flag and sends
  // MoveSizeEnd; the later ones return here.
  void end_move_size(WindowEventSink& sink, X11Window& w) {
    if (!w.in_move_size) return;
    w.in_move_size = false;
    sink.window_event(w.id(), event::MoveSizeEnd{});
  }

  ThreadCheck check_;
  SDL_Window* helper_;
  Display* display_;
  int wake_fd_;
  mutable std::optional<bool> xinput2_;  // whether the server has XInput 2, asked once
  // The lock indicators' bits in the keyboard's indicator state (0 where
  // the keymap names no such indicator); found again after a new keymap.
  struct LockBits {
    unsigned caps = 0, num = 0, scroll = 0;
  };
  mutable std::optional<LockBits> lock_bits_;
  // The event number of the XKB extension; it means something only while follows_indicators_ is
  // true.
  int xkb_event_ = 0;
  bool follows_indicators_ = false;
  // The indicators as last reported, once asked.
  mutable std::optional<unsigned> indicators_;
  Atoms atoms_;
  double scale_;
  std::unordered_map<Uint32, X11Window*> by_sdl_;
  std::unordered_map<::Window, X11Window*> by_xid_;
  std::unordered_set<X11Window*> windows_;
  std::deque<RawKey> raw_keys_;
  // Keycodes now down. With detectable auto-repeat a repeated press has no release before it, so a
  // press whose code is already in the set is a repeat.
  std::unordered_set<unsigned int> held_keycodes_;
  // The modifiers last reported, to whichever window that was; ModifiersChanged goes out only when
  // they differ.
  Modifiers modifiers_;
  // Text the last key press typed: SDL reports it again as text input.
  std::string key_text_;
  // True while the input method shows unfinished text. The text input that follows is then a
  // commit, even if it equals the last key's text.
  bool composing_ = false;
  std::vector<std::pair<WindowId, WindowEvent>> posted_;
  SDL_Cursor* system_cursors_[SDL_NUM_SYSTEM_CURSORS];
  SdlTextClipboard clipboard_;

  friend class X11Window;
};

// ------------------------------------------------------------- window

X11Window::X11Window(X11Desktop& desktop, SDL_Window* sdl, ::Window xid, const WindowAttributes& a)
    : desktop_(desktop),
      sdl_(sdl),
      xid_(xid),
      decorated_(a.decorations),
      resizable_(a.resizable),
      buttons_(a.buttons) {}

X11Window::~X11Window() {
  check_.assert_owner();
  // Must come before the window is destroyed, as the SDL id cannot be read afterwards.
  desktop_.forget(this, SDL_GetWindowID(sdl_), xid_);
  SDL_DestroyWindow(sdl_);
}

NativeWindow X11Window::native() const {
  check_.assert_owner();
  return {desktop_.display(), xid_};
}

void X11Window::set_icon(const RgbaImage* icon) {
  check_.assert_owner();
  if (!icon) {
    // Removal bypasses SDL and deletes the property itself. The flush sends it now, since Xlib
    // would otherwise hold it until some later request.
    XDeleteProperty(desktop_.display(), xid_, desktop_.atoms().net_wm_icon);
    XFlush(desktop_.display());
    return;
  }
  // An image that does not fit leaves the present icon as it is.
  if (!image_is_valid(*icon, kMaxWindowIconSide)) return;
  // The alpha stays straight, as _NET_WM_ICON wants it; only cursors are premultiplied.
  SDL_Surface* s = make_surface(*icon, false);
  if (!s) return;
  SDL_SetWindowIcon(sdl_, s);
  SDL_FreeSurface(s);
}

void X11Window::set_level(WindowLevel level) {
  check_.assert_owner();
  SDL_SetWindowAlwaysOnTop(sdl_, level == WindowLevel::always_on_top ? SDL_TRUE : SDL_FALSE);
  // Below: _NET_WM_STATE_BELOW, as a request once mapped.
  Display* d = desktop_.display();
  bool below = level == WindowLevel::always_on_bottom;
  // Once a window is mapped, its _NET_WM_STATE belongs to the window manager, which must be asked
  // by a message to the root window. Before that the client writes the property itself.
  if (is_visible()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid_;
    e.xclient.message_type = desktop_.atoms().net_wm_state;
    e.xclient.format = 32;
    // 1 adds the state and 0 removes it, so going back to normal also takes a window out of the
    // lower band.
    e.xclient.data.l[0] = below ? 1 : 0;
    e.xclient.data.l[1] = static_cast<long>(desktop_.atoms().net_wm_state_below);
    e.xclient.data.l[3] = 1;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else if (below) {
    Atom s = desktop_.atoms().net_wm_state_below;
    // Appended rather than replaced, so states that SDL has already written for the window
    // survive.
    XChangeProperty(d, xid_, desktop_.atoms().net_wm_state, XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<unsigned char*>(&s), 1);
  }
  XFlush(d);
}

void X11Window::write_motif_hints() {
  // flags: functions | decorations; functions: resize 2, move 4, minimize 8,
  // maximize 16, close 32.
  long hints[5] = {1 | 2, 4, decorated_ ? 1 : 0, 0, 0};
  // Moving is always allowed. With everything on the functions are 2 + 4 + 8 + 16 + 32 = 62. A
  // window that cannot be resized loses maximize as well, whatever its button setting: 4 + 8 + 32
  // = 44.
  if (resizable_) hints[1] |= 2;
  if (buttons_.minimize) hints[1] |= 8;
  if (buttons_.maximize && resizable_) hints[1] |= 16;
  if (buttons_.close) hints[1] |= 32;
  Display* d = desktop_.display();
  Atom a = desktop_.atoms().motif_wm_hints;
  // Format 32 data is passed to Xlib as longs, which is why the hints are an array of long and the
  // count is 5 items, not bytes.
  XChangeProperty(d, xid_, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  XFlush(d);
}

void X11Window::set_outer_position(Point p) {
  check_.assert_owner();
  // SDL places the client area on moves of a mapped window; the frame sits
  // the frame extents further out.
  int top = 0, left = 0;
  // With a frame of 5 pixels on the left and 30 on top, an outer corner of (100, 100) puts the
  // client area at (105, 130). A hidden window, or one with unknown borders, is placed without an
  // offset.
  if (is_visible() && SDL_GetWindowBordersSize(sdl_, &top, &left, nullptr, nullptr) != 0) {
    top = left = 0;
  }
  SDL_SetWindowPosition(sdl_, p.x + left, p.y + top);
}

namespace {

// An xcb reply, owned; its error, if any, is dropped: the reply is then empty.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> take_reply(T* reply, xcb_generic_error_t* error) {
  std::free(error);
  return {reply, &std::free};
}

}  // namespace

std::optional<WindowGeometry> X11Window::geometry() const {
  check_.assert_owner();
  Display* d = desktop_.display();
  // The size, the place on the root and the frame extents are asked for
  // together and answered in one round trip (through Xlib, one request at a
  // time behind two syncs each, they took eight, and a window event asks
  // twice). A window that is gone answers with errors, which come back here
  // and never reach Xlib's handler.
  xcb_connection_t* c = XGetXCBConnection(d);
  const auto w = static_cast<xcb_window_t>(xid_);
  auto root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  auto size_asked = xcb_get_geometry(c, w);
  auto place_asked = xcb_translate_coordinates(c, w, root, 0, 0);
  // The length of 4 is in 32-bit units: one for each side of the frame.
  auto extents_asked = xcb_get_property(c, 0, w, static_cast<xcb_atom_t>(desktop_.atoms().net_frame_extents),
                                        XCB_ATOM_CARDINAL, 0, 4);
  xcb_generic_error_t* error = nullptr;
  auto size = take_reply(xcb_get_geometry_reply(c, size_asked, &error), error);
  error = nullptr;
  auto place = take_reply(xcb_translate_coordinates_reply(c, place_asked, &error), error);
  error = nullptr;
  auto extents = take_reply(xcb_get_property_reply(c, extents_asked, &error), error);
  // No size means that the window is gone; without it there is no geometry to report.
  if (!size) return std::nullopt;
  if (size->root != root) {
    // A window on another screen: its place is on that screen's root.
    root = size->root;
    error = nullptr;
    place = take_reply(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), &error),
                       error);
  }
  if (!place) return std::nullopt;
  WindowGeometry g;
  g.client = {place->dst_x, place->dst_y, size->width, size->height};
  // left, right, top, bottom
  long l = 0, r = 0, t = 0, b = 0;
  // Only a complete set of four values, 16 bytes, is used. Otherwise the extents stay 0 and the
  // outer frame equals the client area.
  if (extents && extents->type == XCB_ATOM_CARDINAL && extents->format == 32 &&
      xcb_get_property_value_length(extents.get()) == 16) {
    // Unlike Xlib, xcb hands the values over as packed 32-bit integers, so the cast is to uint32_t
    // and not to long.
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
    l = static_cast<long>(v[0]);
    r = static_cast<long>(v[1]);
    t = static_cast<long>(v[2]);
    b = static_cast<long>(v[3]);
  }
  // A client area of 800 by 600 at (105, 130) with extents 5, 5, 30, 5 gives an outer frame of 810
  // by 635 at (100, 100). The sums are made in long and kept from going below 0 before they become
  // unsigned.
  g.outer = {static_cast<std::int32_t>(g.client.x - l), static_cast<std::int32_t>(g.client.y - t),
             static_cast<std::uint32_t>(std::max<long>(long{size->width} + l + r, 0)),
             static_cast<std::uint32_t>(std::max<long>(long{size->height} + t + b, 0))};
  return g;
}

double X11Window::scale_factor() const {
  check_.assert_owner();
  return desktop_.scale();
}

void X11Window::apply_pointer_state() {
  if (auto* icon = std::get_if<CursorIcon>(&cursor_)) {
    SDL_SetCursor(desktop_.system_cursor(*icon));
  } else {
    auto& custom = std::get<std::shared_ptr<const CustomCursor>>(cursor_);
    // Relies on custom cursors having come from create_cursor(), which makes X11Cursor objects,
    // and on set_cursor() having replaced an empty pointer.
    SDL_SetCursor(static_cast<const X11Cursor&>(*custom).cursor);
  }
  SDL_ShowCursor(cursor_visible_ ? SDL_ENABLE : SDL_DISABLE);
}

void X11Window::set_cursor(const Cursor& cursor) {
  check_.assert_owner();
  // An empty shared pointer becomes the arrow here, so that apply_pointer_state() can dereference
  // what it finds.
  if (auto* custom = std::get_if<std::shared_ptr<const CustomCursor>>(&cursor); custom && !*custom) {
    cursor_ = CursorIcon::default_arrow;
  } else {
    cursor_ = cursor;
  }
  // SDL's cursor is the process's: it follows the window under the pointer.
  if (SDL_GetMouseFocus() == sdl_) apply_pointer_state();
}

void X11Window::set_cursor_visible(bool on) {
  check_.assert_owner();
  cursor_visible_ = on;
  // When the pointer is elsewhere the setting is only kept; the ENTER event applies it once the
  // pointer comes in.
  if (SDL_GetMouseFocus() == sdl_) apply_pointer_state();
}

void X11Window::apply_text_input() {
  // SDL's text input is the process's: it follows the focused window.
  if (ime_allowed_) {
    // The rectangle is set before text input starts, so the input method knows where to put its
    // candidates from the beginning.
    SDL_SetTextInputRect(&ime_area_);
    SDL_StartTextInput();
  } else {
    SDL_StopTextInput();
  }
}

void X11Window::set_ime_allowed(bool on) {
  check_.assert_owner();
  if (ime_allowed_ == on) return;
  ime_allowed_ = on;
  // An unfocused window only remembers the setting, and gaining the focus calls
  // apply_text_input(). Applying it now would change text input for the window that has the focus.
  if (focused) {
    apply_text_input();
    desktop_.post(xid_, event::Ime{on ? event::Ime::Kind::enabled : event::Ime::Kind::disabled, {}, {}});
  }
}

void X11Window::set_ime_cursor_area(Point position, LogicalSize size) {
  check_.assert_owner();
  double s = scale_factor();
  // An area at (10, 20) with a scale of 1.5 starts at (15, 30). The sides are capped at 1 << 20
  // because physical() can return values that do not fit an int.
  ime_area_ = {saturate(std::round(position.x * s)), saturate(std::round(position.y * s)),
               static_cast<int>(std::min<std::uint32_t>(physical(size.width, s), 1u << 20)),
               static_cast<int>(std::min<std::uint32_t>(physical(size.height, s), 1u << 20))};
  if (focused && ime_allowed_) SDL_SetTextInputRect(&ime_area_);
}

void X11Window::set_owner(const Window* owner) {
  check_.assert_owner();
  Display* d = desktop_.display();
  if (owner) {
    XSetTransientForHint(d, xid_, static_cast<::Window>(owner->id()));
  } else {
    XDeleteProperty(d, xid_, XA_WM_TRANSIENT_FOR);
  }
  XFlush(d);
}

void X11Window::set_taskbar_id(std::string_view id) {
  check_.assert_owner();
  std::string value = id.empty() ? std::string(kDefaultClass) : std::string(id);
  // XClassHint takes mutable pointers, so the text is kept in a local string. Instance name and
  // class get the same value.
  XClassHint hint{value.data(), value.data()};
  XSetClassHint(desktop_.display(), xid_, &hint);
  XFlush(desktop_.display());
}

void X11Window::set_hit_test(bool on) {
  check_.assert_owner();
  Display* d = desktop_.display();
  if (on) {
    // No region resets the input shape to the whole window.
    XFixesSetWindowShapeRegion(d, xid_, ShapeInput, 0, 0, None);
  } else {
    // An empty input region leaves no point of the window that takes the pointer, so clicks reach
    // what lies below. Only ShapeInput is changed; the visible shape stays. The region can be
    // destroyed once it has been applied.
    XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
    XFixesSetWindowShapeRegion(d, xid_, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(d, empty);
  }
  XFlush(d);
}

bool X11Window::begin_move_size(ResizeEdge edge) {
  check_.assert_owner();
  if (!is_visible()) return false;
  Display* d = desktop_.display();
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // The message must carry the pointer's position on the root, from which the window manager
  // starts its move or resize.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  // _NET_WM_MOVERESIZE directions: 0..7 edges from the top-left clockwise, 8 move.
  long direction = 8;
  switch (edge) {
    case ResizeEdge::none: direction = 8; break;
    case ResizeEdge::north_west: direction = 0; break;
    case ResizeEdge::north: direction = 1; break;
    case ResizeEdge::north_east: direction = 2; break;
    case ResizeEdge::east: direction = 3; break;
    case ResizeEdge::south_east: direction = 4; break;
    case ResizeEdge::south: direction = 5; break;
    case ResizeEdge::south_west: direction = 6; break;
    case ResizeEdge::west: direction = 7; break;
  }
  // The press's implicit grab would keep the pointer from the window manager.
  XUngrabPointer(d, CurrentTime);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid_;
  e.xclient.message_type = desktop_.atoms().net_wm_moveresize;
  e.xclient.format = 32;
  e.xclient.data.l[0] = rx;
  e.xclient.data.l[1] = ry;
  e.xclient.data.l[2] = direction;
  e.xclient.data.l[3] = 1;  // the left button
  e.xclient.data.l[4] = 1;  // a normal application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  // A second call during the loop asks the window manager again but reports no second beginning.
  // The event is posted, as this runs outside raw_event() and has no sink.
  if (!in_move_size) {
    in_move_size = true;
    desktop_.post(xid_, event::MoveSizeBegin{});
  }
  return true;
}

// ------------------------------------------------------------- desktop

SDL_Cursor* X11Desktop::system_cursor(CursorIcon icon) {
  SDL_SystemCursor id = SDL_SYSTEM_CURSOR_ARROW;
  switch (icon) {
    case CursorIcon::default_arrow: id = SDL_SYSTEM_CURSOR_ARROW; break;
    case CursorIcon::pointer: id = SDL_SYSTEM_CURSOR_HAND; break;
    case CursorIcon::text: id = SDL_SYSTEM_CURSOR_IBEAM; break;
    case CursorIcon::wait: id = SDL_SYSTEM_CURSOR_WAIT; break;
    case CursorIcon::progress: id = SDL_SYSTEM_CURSOR_WAITARROW; break;
    case CursorIcon::crosshair: id = SDL_SYSTEM_CURSOR_CROSSHAIR; break;
    case CursorIcon::move: id = SDL_SYSTEM_CURSOR_SIZEALL; break;
    case CursorIcon::not_allowed: id = SDL_SYSTEM_CURSOR_NO; break;
    case CursorIcon::resize_ew: id = SDL_SYSTEM_CURSOR_SIZEWE; break;
    case CursorIcon::resize_ns: id = SDL_SYSTEM_CURSOR_SIZENS; break;
    case CursorIcon::resize_nesw: id = SDL_SYSTEM_CURSOR_SIZENESW; break;
    case CursorIcon::resize_nwse: id = SDL_SYSTEM_CURSOR_SIZENWSE; break;
  }
  // Each system cursor is made on first use, shared by the windows and freed by the destructor.
  if (!system_cursors_[id]) system_cursors_[id] = SDL_CreateSystemCursor(id);
  return system_cursors_[id];
}

base::Result<std::unique_ptr<Window>, std::string> X11Desktop::create_window(
    const WindowAttributes& a) {
  check_.assert_owner();
  // Every window starts hidden, whatever the attributes say, so that the properties below are in
  // place before SDL_ShowWindow() maps it at the end.
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (a.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (!a.decorations) flags |= SDL_WINDOW_BORDERLESS;
  if (a.level == WindowLevel::always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
  if (a.skip_taskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
  if (a.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  // Only these types have a flag of their own in SDL. With the pop-up and tooltip flags SDL makes
  // windows that the window manager leaves alone. The exact type is written for every window
  // further down.
  switch (a.type) {
    case WindowType::utility: flags |= SDL_WINDOW_UTILITY; break;
    case WindowType::popup_menu:
    case WindowType::drag_icon: flags |= SDL_WINDOW_POPUP_MENU; break;
    case WindowType::tooltip: flags |= SDL_WINDOW_TOOLTIP; break;
    default: break;
  }
  double s = scale_;
  int x = a.position ? a.position->x : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  int y = a.position ? a.position->y : static_cast<int>(SDL_WINDOWPOS_UNDEFINED);
  // 800 at a scale of 1.5 is 1200 pixels. A size of 0 or NaN comes out of physical() as 0 and is
  // raised to 1, and the upper bound keeps the cast to int in range.
  int w = static_cast<int>(std::clamp<std::uint32_t>(physical(a.inner_size.width, s), 1, 16384));
  int h = static_cast<int>(std::clamp<std::uint32_t>(physical(a.inner_size.height, s), 1, 16384));
  SDL_Window* sdl = SDL_CreateWindow(a.title.c_str(), x, y, w, h, flags);
  if (!sdl) return base::make_unexpected(std::string("a window could not be made: ") + SDL_GetError());
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo() checks this version to learn which layout of the structure the caller
  // uses, so it must be filled in first.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(sdl, &info) || info.subsystem != SDL_SYSWM_X11) {
    SDL_DestroyWindow(sdl);
    return base::make_unexpected(std::string("a window could not be made: not an X11 window"));
  }
  ::Window xid = info.info.x11.window;
  // From here on the object owns the SDL window. It is listed before the setters run, and an early
  // exit would take it off the lists again through its destructor.
  auto window = std::make_unique<X11Window>(*this, sdl, xid, a);
  by_sdl_[SDL_GetWindowID(sdl)] = window.get();
  by_xid_[xid] = window.get();
  windows_.insert(window.get());

  // What SDL does not set, set on SDL's own connection before the window is
  // mapped, so the window manager sees it from the start.
  Display* d = display_;
  XWindowAttributes current{};
  XGetWindowAttributes(d, xid, &current);
  // Adds the VisibilityNotify events from which raw_event() derives `obscured`, keeping the events
  // SDL has selected.
  XSelectInput(d, xid, current.your_event_mask | VisibilityChangeMask);
  window->set_taskbar_id(a.taskbar_id);
  Atom type = atoms_.types[static_cast<int>(a.type)];
  XChangeProperty(d, xid, atoms_.net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  if (a.owner) XSetTransientForHint(d, xid, static_cast<::Window>(a.owner->id()));
  {
    // SDL names a group leader that is no window (a number made of its
    // process id); window managers that follow it find nothing. No group.
    XWMHints* hints = XGetWMHints(d, xid);
    XWMHints fresh{};
    // Hints already there are changed in place, so their other fields survive; without any, a
    // zeroed set is used. Only the set that Xlib allocated is freed afterwards.
    XWMHints* h2 = hints ? hints : &fresh;
    h2->flags &= ~WindowGroupHint;
    h2->window_group = None;
    if (!a.accepts_focus) {
      h2->flags |= InputHint;
      h2->input = False;
    }
    XSetWMHints(d, xid, h2);
    if (hints) XFree(hints);
  }
  if (!a.active) {
    // EWMH: a user time of 0 asks the window manager not to focus on map.
    long zero = 0;
    XChangeProperty(d, xid, atoms_.net_wm_user_time, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&zero), 1);
  }
  // Always-on-top went in as an SDL flag. This level must be set while the window is hidden, as
  // set_level() then writes the state directly.
  if (a.level == WindowLevel::always_on_bottom) window->set_level(a.level);
  // Writes the whole hint set, with the decoration and resize settings that the constructor took
  // from the attributes.
  window->set_buttons(a.buttons);
  if (a.min_inner_size) window->set_min_inner_size(a.min_inner_size);
  if (a.max_inner_size) window->set_max_inner_size(a.max_inner_size);
  if (a.icon) window->set_icon(&*a.icon);
  XSync(d, False);
  if (a.visible) SDL_ShowWindow(sdl);
  return std::unique_ptr<Window>(std::move(window));
}

bool X11Desktop::place_above(WindowId a, WindowId b) {
  check_.assert_owner();
  if (a == b) return false;
  auto list = stacking();
  auto ia = std::find(list.begin(), list.end(), a);
  auto ib = std::find(list.begin(), list.end(), b);
  // Both windows must be in the window manager's list: an unmanaged or hidden window has no place
  // to be compared with.
  if (ia == list.end() || ib == list.end()) return false;
  if (has_state(static_cast<::Window>(a), atoms_.net_wm_state_above) !=
      has_state(static_cast<::Window>(b), atoms_.net_wm_state_above)) {
    return false;  // windows are ordered within one band only
  }
  // The list is topmost first, so the entry just before B is the window directly above it, and
  // nothing needs to be asked.
  if (ib != list.begin() && ib - 1 == ia) return true;
  // Window managers differ on a restack with a sibling (openbox only
  // raises), so: A goes above B, then every window of the band that lay
  // above B is raised again, bottom first, which leaves A directly above B
  // and the others in their order above it.
  bool above_band = has_state(static_cast<::Window>(b), atoms_.net_wm_state_above);
  std::vector<unsigned long> over;
  for (auto it = list.begin(); it != ib; ++it) {
    // A itself is left out: raised again with the others, it would not stay directly above B.
    if (*it == a) continue;
    if (has_state(static_cast<::Window>(*it), atoms_.net_wm_state_above) == above_band) {
      over.push_back(*it);
    }
  }
  ErrorTrap trap(display_);
  auto restack = [&](unsigned long w, unsigned long sibling) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<::Window>(w);
    e.xclient.message_type = atoms_.net_restack_window;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // as a pager: the user's own request
    // Without a sibling the window goes above all others of its band; with one it goes just above
    // that window.
    e.xclient.data.l[1] = static_cast<long>(sibling);
    e.xclient.data.l[2] = Above;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  };
  restack(a, b);
  // Example, topmost first: [D, C, B, A] with A to go above B. Where the window manager only
  // raises, A gives [A, D, C, B], then C gives [C, A, D, B] and D gives [D, C, A, B]. Walking
  // `over` from the back is what keeps D above C.
  for (auto it = over.rbegin(); it != over.rend(); ++it) restack(*it, None);
  // True says that the messages were sent without an X error; whether the window manager followed
  // them is not waited for.
  return trap.finish();
}

std::optional<WindowUnderCursor> X11Desktop::window_under_cursor() const {
  check_.assert_owner();
  auto q = query_pointer();
  if (!q || q->child == None) return std::nullopt;
  // The windows below the pointer may belong to other programs and vanish during the search; such
  // an error makes the whole query return nothing.
  ErrorTrap trap(display_);
  // The root's child is the window manager's frame: the client is the
  // window below it that carries WM_STATE.
  std::function<::Window(::Window, int)> find_client = [&](::Window w, int depth) -> ::Window {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of 0 fetches no data, only the type, which is None when the window lacks the
    // property. That is enough to recognise a client.
    if (XGetWindowProperty(display_, w, atoms_.wm_state, 0, 0, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success) {
      if (data) XFree(data);
      if (type != None) return w;
    }
    // The search starts at depth 0 and goes down to depth 5, whose windows are tested but not
    // searched further.
    if (depth > 4) return None;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return None;
    ::Window found = None;
    // XQueryTree lists children bottom to top, so counting down tries the topmost first. The loop
    // stops at the first client found and does nothing for a count of 0.
    for (unsigned int i = count; i-- > 0 && found == None;) found = find_client(children[i], depth + 1);
    if (children) XFree(children);
    return found;
  };
  ::Window client = find_client(q->child, 0);
  if (client == None) client = q->child;  // unmanaged: override-redirect windows
  ::Window child = 0;
  int x = 0, y = 0;
  bool ok = XTranslateCoordinates(display_, DefaultRootWindow(display_), client, q->root_x, q->root_y,
                                  &x, &y, &child);
  if (!trap.finish() || !ok) return std::nullopt;
  double s = scale_ > 0 ? scale_ : 1.0;
  // floor keeps points left of or above the client area negative: at a scale of 2, x = -1 gives
  // -1, where cutting the fraction would give 0. At 1.5, x = 301 gives 200.
  return WindowUnderCursor{static_cast<WindowId>(client), saturate(std::floor(x / s)),
                           saturate(std::floor(y / s))};
}

void X11Desktop::raw_event(WindowEventSink& sink, const XEvent& x) {
  // The extension's event number is known only at run time, so it cannot be a case of the switch.
  // The new state replaces the cached one, and lock_states() answers from it without a request.
  if (follows_indicators_ && x.type == xkb_event_) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(x);
    if (xkb.any.xkb_type == XkbIndicatorStateNotify) indicators_ = xkb.indicators.state;
    return;
  }
  switch (x.type) {
    case MappingNotify:
      // The new keymap may have the lock indicators on other bits. The key symbols were already
      // refreshed in watch().
      lock_bits_.reset();
      break;
    case KeyPress:
    case KeyRelease: {
      // Looked up before any return, so that raw_keys_ stays in step with the events even when the
      // key is not delivered.
      KeySym sym = keysym_for(x.xkey);
      auto it = by_xid_.find(x.xkey.window);
      bool pressed = x.type == KeyPress;
      bool repeat = false;
      if (pressed) {
        // insert() reports false for a code already in the set: the first press of a held key
        // gives repeat = false, the following ones true. This is tracked for disabled windows too,
        // so a key held across set_enabled() is still known as held.
        repeat = !held_keycodes_.insert(x.xkey.keycode).second;
      } else {
        held_keycodes_.erase(x.xkey.keycode);
      }
      if (it == by_xid_.end() || !it->second->is_enabled()) return;
      KeyEvent k;
      k.pressed = pressed;
      k.repeat = repeat;
      k.synthetic = x.xkey.send_event;
      k.code = std::string(code_for_x11_keycode(x.xkey.keycode));
      k.keysym = static_cast<std::uint32_t>(sym);
      k.key = key_for_keysym(k.keysym);
      if (pressed) k.text = text_for_keysym(k.keysym);
      k.native_code = x.xkey.keycode;
      // Kept before k is moved away. SDL reports the same character again as SDL_TEXTINPUT, and
      // dispatch() recognises it by this text. A release stores an empty text.
      key_text_ = k.text;
      sink.window_event(it->first, std::move(k));
      return;
    }
    case EnterNotify:
    case LeaveNotify:
    case FocusIn:
    case FocusOut: {
      // The window manager lets go of the pointer or keyboard when its move
      // or size loop ends.
      int mode = (x.type == FocusIn || x.type == FocusOut) ? x.xfocus.mode : x.xcrossing.mode;
      // Ordinary enter, leave and focus changes have another mode and say nothing about the loop.
      if (mode != NotifyUngrab) return;
      auto it = by_xid_.find(x.xany.window);
      if (it != by_xid_.end()) end_move_size(sink, *it->second);
      return;
    }
    case VisibilityNotify: {
      auto it = by_xid_.find(x.xvisibility.window);
      if (it == by_xid_.end()) return;
      // A partly covered window counts as visible.
      it->second->obscured = x.xvisibility.state == VisibilityFullyObscured;
      update_occlusion(sink, *it->second);
      return;
    }
    case PropertyNotify: {
      if (x.xproperty.window != DefaultRootWindow(display_) || x.xproperty.atom != XA_RESOURCE_MANAGER) {
        return;
      }
      double now = read_scale(display_);
      // The property holds other resources as well, so it can change while the scale stays the
      // same.
      if (now == scale_) return;
      // Stored before the events go out, so a handler that asks for scale_factor() gets the new
      // value.
      scale_ = now;
      // The ids are copied first because a handler may create or destroy windows, which changes
      // windows_ during the loop. Sorting gives a steady order, which a set of pointers does not
      // have.
      std::vector<WindowId> ids;
      for (auto* w : windows_) ids.push_back(w->id());
      std::sort(ids.begin(), ids.end());
      for (WindowId id : ids) sink.window_event(id, event::ScaleFactorChanged{now});
      return;
    }
    case ButtonRelease:
    case MotionNotify: {
      auto it = by_xid_.find(x.xany.window);
      if (it == by_xid_.end() || !it->second->in_move_size) return;
      // A release ends the loop at once. A motion with no button down, state 0, also ends it: the
      // release then went to the window manager and was not seen here.
      unsigned int state = x.type == MotionNotify ? x.xmotion.state : 0;
      if ((state & (Button1Mask | Button2Mask | Button3Mask)) == 0) end_move_size(sink, *it->second);
      return;
    }
    default:
      return;
  }
}

void X11Desktop::sdl_window_event(WindowEventSink& sink, X11Window& w, const SDL_WindowEvent& e) {
  const WindowId id = w.id();
  switch (e.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      sink.window_event(id, event::Resized{{static_cast<std::uint32_t>(std::max(e.data1, 0)),
                                            static_cast<std::uint32_t>(std::max(e.data2, 0))}});
      break;
    case SDL_WINDOWEVENT_MOVED: {
      // The reported place is that of the frame, which the event's own numbers do not give, so it
      // is asked of the server. If the window is already gone, nothing is reported.
      auto p = w.outer_position();
      if (p && p != w.last_outer) {
        w.last_outer = p;
        sink.window_event(id, event::Moved{*p});
      }
      break;
    }
    case SDL_WINDOWEVENT_CLOSE:
      sink.window_event(id, event::CloseRequested{});
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      // The flag and the text input are set before the sink is told, so a handler of Focused can
      // already change them through set_ime_allowed().
      w.focused = true;
      w.apply_text_input();
      // The focus coming back is one more sign that a move or size loop is over; MoveSizeEnd then
      // goes out ahead of Focused.
      end_move_size(sink, w);
      sink.window_event(id, event::Focused{true});
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      w.focused = false;
      // An unfinished composition ends with the focus. Left set, it would make the next typed
      // character look like a commit.
      composing_ = false;
      sink.window_event(id, event::Focused{false});
      break;
    case SDL_WINDOWEVENT_ENTER:
      w.apply_pointer_state();
      sink.window_event(id, event::PointerEntered{});
      break;
    case SDL_WINDOWEVENT_LEAVE:
      sink.window_event(id, event::PointerLeft{});
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      // Only marks the window: the redraws go out at the end of this dispatch(), one per window,
      // after its other events.
      w.request_redraw();
      break;
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
      w.unmapped = true;
      update_occlusion(sink, w);
      break;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
      // Being mapped again does not by itself end the occlusion: `obscured` may still hold until a
      // VisibilityNotify clears it.
      w.unmapped = false;
      update_occlusion(sink, w);
      break;
    default:
      break;
  }
}

void X11Desktop::dispatch(WindowEventSink& sink) {
  check_.assert_owner();
  // The exchange leaves posted_ empty before the first handler runs, so what handlers post goes
  // into a new list instead of the one being walked.
  for (auto& [id, e] : std::exchange(posted_, {})) sink.window_event(id, std::move(e));
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_SYSWMEVENT:
        if (e.syswm.msg->subsystem == SDL_SYSWM_X11) raw_event(sink, e.syswm.msg->msg.x11.event);
        break;
      case SDL_WINDOWEVENT:
        if (auto* w = window_for(e.window.windowID)) sdl_window_event(sink, *w, e.window);
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        auto* w = window_for(e.key.windowID);
        Uint16 m = e.key.keysym.mod;
        Modifiers now{(m & KMOD_SHIFT) != 0, (m & KMOD_CTRL) != 0, (m & KMOD_ALT) != 0,
                      (m & KMOD_GUI) != 0};
        // Without a window of ours the stored value is left alone, so the next key event for one
        // of them still reports the change.
        if (w && now != modifiers_) {
          modifiers_ = now;
          sink.window_event(w->id(), event::ModifiersChanged{now});
        }
        break;
      }
      case SDL_TEXTEDITING: {
        auto* w = window_for(e.edit.windowID);
        if (!w || !w->is_enabled()) break;
        std::string text = e.edit.text;
        // An empty preedit text means that the composition was cancelled or finished.
        composing_ = !text.empty();
        // SDL counts the cursor in characters; the event carries bytes.
        std::size_t begin = 0, chars = 0;
        // Each round steps over one lead byte and the continuation bytes behind it. With "aé" and
        // a start of 2, begin goes from 0 to 1 and then to 3. A cursor past the end stops at the
        // text's length.
        while (begin < text.size() && chars < static_cast<std::size_t>(std::max(e.edit.start, 0))) {
          ++begin;
          while (begin < text.size() && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) ++begin;
          ++chars;
        }
        sink.window_event(w->id(), event::Ime{event::Ime::Kind::preedit, std::move(text),
                                              std::make_pair(begin, begin)});
        break;
      }
      case SDL_TEXTINPUT: {
        auto* w = window_for(e.text.windowID);
        std::string text = e.text.text;
        // The key press already carried its own text; only what an input
        // method composed is a commit.
        if (!composing_ && text == key_text_) {
          // One key press accounts for one text input. Cleared, the same text arriving again
          // without a key press counts as a commit.
          key_text_.clear();
          break;
        }
        composing_ = false;
        if (w && w->is_enabled()) {
          sink.window_event(w->id(), event::Ime{event::Ime::Kind::commit, std::move(text), {}});
        }
        break;
      }
      case SDL_MOUSEMOTION: {
        auto* w = window_for(e.motion.windowID);
        // Mouse events that SDL makes up from touches are left out here and for the buttons.
        if (!w || !w->is_enabled() || e.motion.which == SDL_TOUCH_MOUSEID) break;
        sink.window_event(w->id(), event::PointerMoved{{e.motion.x, e.motion.y}});
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        auto* w = window_for(e.button.windowID);
        if (!w || !w->is_enabled() || e.button.which == SDL_TOUCH_MOUSEID) break;
        std::uint8_t b = e.button.button;
        // SDL's numbers for the side buttons differ from the X11 ones that PointerButton carries;
        // left, middle and right are the same in both.
        if (b == SDL_BUTTON_X1) b = 8;
        else if (b == SDL_BUTTON_X2) b = 9;
        sink.window_event(w->id(), event::PointerButton{b, e.type == SDL_MOUSEBUTTONDOWN,
                                                        {e.button.x, e.button.y}});
        break;
      }
      case SDL_MOUSEWHEEL: {
        auto* w = window_for(e.wheel.windowID);
        if (!w || !w->is_enabled()) break;
        // In flipped mode SDL gives the values with the opposite sign, so 1.0 becomes -1.0 and the
        // direction keeps one meaning for the sink.
        double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
        sink.window_event(w->id(), event::Wheel{sign * e.wheel.preciseX, sign * e.wheel.preciseY});
        break;
      }
      default:
        break;
    }
  }
  // Delivers in this pass what handlers posted above. Events posted from here on stay for the next
  // dispatch(), and wait() returns at once while there are any.
  for (auto& [id, ev] : std::exchange(posted_, {})) sink.window_event(id, std::move(ev));
  // The marks are cleared and the ids collected before any handler runs. A handler that asks for
  // another redraw gets it in the next pass, so drawing without pause does not keep this loop from
  // ending.
  std::vector<WindowId> redraw;
  for (auto* w : windows_) {
    if (w->take_redraw()) redraw.push_back(w->id());
  }
  std::sort(redraw.begin(), redraw.end());
  for (WindowId id : redraw) sink.window_event(id, event::RedrawRequested{});
}

// Xlib's own handler for a lost display calls exit(), which runs static
// destructors while the runtime's threads still run, and the program
// crashes on its way out. It ends at once instead, with one line.
int end_on_lost_display(Display*) {
  static constexpr char kText[] = "Error: the X display connection was lost\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::_Exit(1);
}

}  // namespace

// Opens the window system once per process. The error paths after SDL has started shut it down
// again and leave g_open false, so a later call may try anew.
base::Result<std::unique_ptr<Desktop>, std::string> open_x11_desktop() {
  if (g_open) return base::make_unexpected(std::string("the window system is open already"));
  // Clicks on an unfocused window reach it; the process's own signal
  // handling stays; closing windows never quits.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The hints are set ahead of SDL_Init(), which reads the choice of video driver among others.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    // The message is copied before SDL_Quit(), while SDL still holds the error text.
    std::string error = std::string("the window system is unavailable: ") + SDL_GetError();
    SDL_Quit();
    return base::make_unexpected(error);
  }
  XSetIOErrorHandler(end_on_lost_display);
  // SDL leaves these events off by default. Without them neither watch() nor raw_event() would see
  // an X event, and no key would be delivered.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  // Text input stays off until a window that allows it gets the focus.
  SDL_StopTextInput();
  // A window that is never shown: it gives SDL's display connection.
  SDL_Window* helper = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN | SDL_WINDOW_UTILITY);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!helper || !SDL_GetWindowWMInfo(helper, &info) || info.subsystem != SDL_SYSWM_X11) {
    std::string error = std::string("the window system is unavailable: ") + SDL_GetError();
    if (helper) SDL_DestroyWindow(helper);
    SDL_Quit();
    return base::make_unexpected(error);
  }
  // Non-blocking, so that neither wake() nor the read in wait() can hang on it; close-on-exec
  // keeps it out of child processes.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    SDL_DestroyWindow(helper);
    SDL_Quit();
    return base::make_unexpected(std::string("the window system is unavailable: no eventfd"));
  }
  // From here the X11Desktop owns the helper window and the descriptor, and its destructor clears
  // the flag.
  g_open = true;
  return std::unique_ptr<Desktop>(std::make_unique<X11Desktop>(helper, info.info.x11.display, wake_fd));
}

}  // namespace platform::window

namespace platform {
DesktopFactory x11_desktop_factory() { return [] { return window::open_x11_desktop(); }; }
}  // namespace platform
