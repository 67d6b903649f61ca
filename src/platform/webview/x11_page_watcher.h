#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/webview/page_window.h"
#include "platform/window/window.h"

// What the browser cannot be asked for on its page windows, kept on them
// from a connection of our own: window-manager hints (no frame, above the
// other windows, off the task bar, never focused, a dark title bar, a
// minimum size), the program's icon, a title that is never the page's
// address, and word of the activation leaving a page window.
//
// A thread follows the display: every new top-level window is looked at as
// it is made (before the browser maps it, as a rule), a window of the
// browser's class and process is styled at once, and every later change the
// browser makes to those properties is undone. Nothing here waits on the
// main thread.
namespace platform::webview {

struct WindowStyle {
  bool frameless = false;        // _MOTIF_WM_HINTS without decorations
  bool never_focus = false;      // WM_HINTS input false: the window manager never focuses it
  bool above = false;            // _NET_WM_STATE_ABOVE
  bool skip_taskbar = false;     // _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER
  bool dark_title_bar = false;   // _GTK_THEME_VARIANT "dark"
  std::uint32_t min_width = 0;   // WM_NORMAL_HINTS minimum size, physical pixels; 0: none
  std::uint32_t min_height = 0;
  friend bool operator==(const WindowStyle&, const WindowStyle&) = default;
};

// Straight RGBA, row by row from the top.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The WM_CLASS instance the browser gives an app window for `url`: its host,
// "__" and its path's last part ("https://pages.invalid/island.html?window=3"
// gives "pages.invalid__island.html").
std::string app_window_instance(std::string_view url);

// _NET_WM_ICON's cardinals of an icon: width, height, then one ARGB word a
// pixel (straight alpha).
std::vector<std::uint32_t> net_wm_icon(const WindowIcon& icon);

class X11PageWatcher {
 public:
  struct Kind {
    PageKind::Page page = PageKind::Page::Panel;
    std::string instance;  // WM_CLASS instance of its windows
    WindowStyle style;
    std::string title;  // shown while the browser would show an address
  };
  struct Options {
    std::string window_class;  // WM_CLASS class of the browser's windows
    pid_t pid = 0;             // the browser's process; 0: any
    std::vector<Kind> kinds;
    std::optional<WindowIcon> icon;
    // A window title holding this text is an address, not a page's title.
    std::string address_text;
    // The activation left the windows of a kind (a dialog one of them owns
    // counts as theirs). Called on the watcher's thread.
    std::function<void(PageKind::Page page)> on_deactivated;
    // A window of a kind was mapped: the browser may have put back the
    // bounds it had before, so the owner places it again. Called on the
    // watcher's thread.
    std::function<void(PageKind::Page page)> on_mapped;
  };

  // Connects to the display named by DISPLAY and starts following it.
  static base::Result<std::unique_ptr<X11PageWatcher>, std::string> start(Options options);
  // Stops the thread.
  ~X11PageWatcher();
  X11PageWatcher(const X11PageWatcher&) = delete;
  X11PageWatcher& operator=(const X11PageWatcher&) = delete;

  // Moves and sizes the windows of `page`, those there now and those to
  // come (physical pixels; any thread): a window the browser makes is moved
  // as it is made, before the browser maps it at its default place and size.
  // Returns once the display has the request.
  void place(PageKind::Page page, const window::Rect& bounds);

  // The windows of `page` found so far (any thread).
  std::vector<std::uint32_t> windows(PageKind::Page page) const;

  // Gives the windows of `page`, those there now and those to come, another
  // style (any thread; applied on the watcher's thread). A window state the
  // new style lacks (above, off the task bar) is taken back from them; the
  // other hints are only ever added.
  void set_style(PageKind::Page page, WindowStyle style);

  struct State;

 private:
  explicit X11PageWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::webview
