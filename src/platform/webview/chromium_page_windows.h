#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/webview/chromium_process.h"
#include "platform/webview/page_document.h"
#include "platform/webview/page_window.h"
#include "platform/webview/x11_page_watcher.h"
#include "platform/window/window.h"

// Page windows in one Chromium process driven over its debugging pipe.
//
// Documents are served from memory by intercepting every request of the
// browser (Fetch at the browser level, so a window's first navigation is
// caught too): the fixed origin kPageOrigin answers with the caller's bytes
// and the pages' Content-Security-Policy as a real header; every other
// request is refused. Nothing is written to disk, no page file is read at
// run time, and navigations away from the page are stopped in the same
// place. Each window is a further `--app=` start that the running browser
// takes over; it attaches paused, gets the page bridge (a binding behind
// `window.ipc.postMessage`), then runs. A page's request for a new window
// is refused and, for an https address, handed to the address opener.
namespace platform::webview {

inline constexpr std::string_view kPageOrigin = "https://pages.invalid";

// Opens an address outside the program (the user's browser); any thread.
using AddressOpener = std::function<void(std::string url)>;

struct ChromiumPageWindowsOptions {
  ChromiumOptions browser;
  std::shared_ptr<const DocumentSource> documents;
  PageMessageSink on_message;
  // Page windows closed from outside, and the activation leaving the panel
  // or the island.
  PageWindowEventSink on_window_event;
  AddressOpener open_address;
  // The windows' icon; none leaves the browser's own.
  std::optional<WindowIcon> icon;
  // Whether the desktop asks for dark colours, read as each window opens
  // (any thread); unset: light.
  std::function<bool()> dark_theme;
  // Monitors and the pointer for placing the panel and the island; borrowed,
  // read on the main thread only. Without one those windows are not placed.
  const window::Desktop* desktop = nullptr;
  std::string content_security_policy{kPageContentSecurityPolicy};
  // How long start-up may wait for the browser to answer.
  std::chrono::milliseconds start_limit{15000};
};

class ChromiumPageWindows final : public PageWindows {
 public:
  // Starts the browser (no window yet) and prepares its pipe.
  static base::Result<std::unique_ptr<ChromiumPageWindows>, std::string> start(ChromiumPageWindowsOptions options);
  // Closes the browser with its windows.
  ~ChromiumPageWindows() override;

  // Starts the window; the page loads in the background and posts "ready".
  base::Result<std::unique_ptr<PageWindow>, std::string> open(const PageKind& kind) override;

  // Whether the browser still runs; its failure text otherwise.
  base::Result<void, std::string> health() const;

  // Runs `script` in the window's page as if the person had clicked and
  // returns its value (tests read the page back through it). Blocks up to `limit`; not for the product.
  base::Result<nlohmann::json, std::string> evaluate_for_testing(PageWindowId window, std::string_view script,
                                                                 std::chrono::milliseconds limit);

  struct Shared;

 private:
  explicit ChromiumPageWindows(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::webview
