/*
 * Runs the opener against a fake browser and checks that both addresses arrive in order and that a
 * failed open is logged with its error.
 */
#include "platform/webview/browser_opener.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"

namespace {

class RecordingBrowser final : public platform::Browser {
 public:
  std::vector<std::string> urls;
  base::Task<base::Result<void, std::string>> open(std::string url) override {
    urls.push_back(url);
    // The suffix picks the outcome: "/a" succeeds, "/broken" gives the error text the log is
    // searched for.
    if (url.ends_with("/broken")) co_return base::make_unexpected(std::string("xdg-open exited with status 4"));
    co_return base::Result<void, std::string>{};
  }
};

}  // namespace

TEST(BrowserOpener, HandsAddressesToTheBrowserAndLogsItsFailures) {
  base::testing::LogCapture log;
  base::testing::TestRuntime runtime;
  auto browser = std::make_shared<RecordingBrowser>();
  auto open = platform::webview::browser_opener(browser, runtime.executor());
  open("https://example.invalid/a");
  open("https://example.invalid/broken");
  // The opens are detached tasks with nothing to wait on, so the runtime is drained before the
  // checks.
  runtime.run_until_idle();
  EXPECT_EQ(browser->urls, (std::vector<std::string>{"https://example.invalid/a", "https://example.invalid/broken"}));
  EXPECT_EQ(log.count("the address could not be opened", "xdg-open exited with status 4"), 1u);
}
