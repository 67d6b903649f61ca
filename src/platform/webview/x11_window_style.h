#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Window-manager hints the browser has no call for: a page window without a
// frame, kept above other windows, off the task bar and, for a prompt, never
// given the keyboard focus. They are set from a connection of our own on the
// browser's client window, which is found by its WM_CLASS and its process.
namespace platform::webview {

struct WindowStyle {
  bool frameless = false;   // _MOTIF_WM_HINTS without decorations
  bool never_focus = false;  // WM_HINTS input false: the window manager never focuses it
  bool above = false;        // _NET_WM_STATE_ABOVE
  bool skip_taskbar = false;  // _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER
  friend bool operator==(const WindowStyle&, const WindowStyle&) = default;
};

// The WM_CLASS instance the browser gives an app window for `url`: its host,
// "__" and its path's last part ("https://pages.invalid/island.html?window=3"
// gives "pages.invalid__island.html").
std::string app_window_instance(std::string_view url);

// Safe to use from any thread (xcb serialises the connection).
class X11WindowStyler {
 public:
  // Connects to the display named by DISPLAY.
  static base::Result<std::unique_ptr<X11WindowStyler>, std::string> connect();
  ~X11WindowStyler();
  X11WindowStyler(const X11WindowStyler&) = delete;
  X11WindowStyler& operator=(const X11WindowStyler&) = delete;

  // The client windows whose WM_CLASS is (`instance`, `window_class`) and,
  // when `pid` is not 0, whose _NET_WM_PID is `pid`.
  std::vector<std::uint32_t> find(std::string_view instance, std::string_view window_class, pid_t pid);
  // Sets `style` on `window`; false when the window is gone.
  bool apply(std::uint32_t window, const WindowStyle& style);

  struct Connection;

 private:
  explicit X11WindowStyler(std::unique_ptr<Connection> c);
  std::unique_ptr<Connection> c_;
};

}  // namespace platform::webview
