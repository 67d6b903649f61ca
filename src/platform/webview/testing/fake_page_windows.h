#pragma once

// Scriptable page windows for tests of their callers: every operation lands
// in a journal of the window, scripts a real page would run are recorded in
// order (with the same holding until "ready" and the same state dedupe), and
// the test plays the page's side by posting its messages through the sink,
// as the web view's own thread would.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/page_channel.h"
#include "platform/webview/page_window.h"

namespace platform::webview::testing {

struct FakePageState {
  PageKind kind;
  std::vector<std::string> scripts;  // what reached the page, in order
  std::vector<std::string> journal;  // "reveal", "hide", "title:<t>", "floating", "ordinary", "closed"
  std::optional<AnchorRect> anchor;
  double content_height = 0;
  bool visible = false;
  bool closed = false;
  std::string title;
};

class FakePageWindows final : public PageWindows {
 public:
  explicit FakePageWindows(PageMessageSink sink) : sink_(std::move(sink)) {}

  base::Result<std::unique_ptr<PageWindow>, std::string> open(const PageKind& kind) override;

  // The next open fails with this text.
  void fail_next_open(std::string error) { next_failure_ = std::move(error); }
  // The page of `window` posts `text` (as from the web view's thread).
  void post(PageWindowId window, std::string text) { sink_(window, std::move(text)); }

  // Every window ever opened, by id; entries stay after the window closes.
  const FakePageState& state(PageWindowId window) const { return *states_.at(window); }
  std::vector<PageWindowId> opened() const;

 private:
  PageMessageSink sink_;
  std::optional<std::string> next_failure_;
  PageWindowId next_id_ = 1;
  std::map<PageWindowId, std::shared_ptr<FakePageState>> states_;
};

}  // namespace platform::webview::testing
