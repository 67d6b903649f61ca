#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_event.h"
#include "app/loop/page_window.h"
#include "platform/webview/chromium_page_windows.h"

namespace app::bindings {

// Where the browser behind the page windows keeps its profile and what it is
// told about itself.
struct WebViewContext {
  std::filesystem::path data_dir;     // "webview" in the per-user directory
  std::filesystem::path config_home;  // the browser's XDG_CONFIG_HOME
  std::filesystem::path executable = "/usr/bin/chromium";
  std::string window_class = "marquen-norla-desktop";
  platform::webview::PageMessageSink on_message;  // called on the browser's pipe thread
  platform::webview::PageWindowEventSink on_window_event;  // likewise, or on the display's thread
  platform::webview::AddressOpener open_address;
  // Whether the desktop asks for dark colours now; unset: light.
  std::function<bool()> dark_theme;
};

// The web-view context as start-up makes it under the per-user directory:
// the profile in "webview", the browser's configuration beside it, page
// messages posted to the loop as `PageMessage`, windows closed from outside
// as `PageWindowClosed` and a lost activation as `WindowDeactivated`.
WebViewContext webview_context(const std::filesystem::path& user_dir, AppProxy proxy,
                               platform::webview::AddressOpener open_address, std::function<bool()> dark_theme);

// Page windows in one browser, started on the first window the loop asks
// for (the loop's window system is open by then). A browser that cannot be
// started fails that open and every later one with the same text; it is not
// started again. A browser that ended (crashed, killed) is started again by
// the next open, unless it keeps ending within a minute of its start.
class ChromiumPageOpener final : public loop::PageWindowOpener {
 public:
  explicit ChromiumPageOpener(WebViewContext context) : context_(std::move(context)) {}

  base::Result<std::unique_ptr<loop::PageWindow>, std::string> open(platform::ActiveEventLoop& loop,
                                                                   loop::PageKind kind) override;

 private:
  base::Result<platform::webview::ChromiumPageWindows*, std::string> browser(platform::ActiveEventLoop& loop);

  static constexpr auto kShortLife = std::chrono::minutes(1);
  static constexpr int kEarlyEndsTolerated = 3;

  WebViewContext context_;
  std::unique_ptr<platform::webview::ChromiumPageWindows> windows_;
  std::optional<std::string> start_failure_;
  std::chrono::steady_clock::time_point started_at_;
  int ended_early_ = 0;  // browsers in a row that ended soon after their start
};

}  // namespace app::bindings
