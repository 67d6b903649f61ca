#include "app/bindings/chromium_page_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/loop/testing/fakes.h"
#include "app/testing/temp_dir.h"

namespace app::bindings {
namespace {

using namespace std::chrono_literals;

// A browser that answers the start on its debugging pipe, then ends at once
// (as one that keeps crashing); each start adds a line to the file named by
// its first argument. A hand-over start (no pipe) ends without a word.
constexpr const char* kShortLivedBrowser = R"(#!/usr/bin/python3
import json, os, sys, time
if '--remote-debugging-pipe' not in sys.argv:
    sys.exit(0)
with open(os.environ['NORLA_BROWSER_STARTS'], 'a') as f:
    f.write('start\n')
answered, buf = 0, b''
while answered < 2:
    chunk = os.read(3, 4096)
    if not chunk:
        sys.exit(0)
    buf += chunk
    while b'\0' in buf:
        message, buf = buf.split(b'\0', 1)
        os.write(4, json.dumps({'id': json.loads(message)['id'], 'result': {}}).encode() + b'\0')
        answered += 1
time.sleep(0.2)
)";

TEST(ChromiumPageOpener, ABrowserThatKeepsEndingSoonAfterItsStartIsNotStartedAgain) {
  testing::TempDir dir;
  auto browser = dir / "browser";
  std::ofstream(browser) << kShortLivedBrowser;
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const auto starts = dir / "starts";
  setenv("NORLA_BROWSER_STARTS", starts.c_str(), 1);

  WebViewContext context;
  context.data_dir = dir / "webview";
  context.config_home = dir / "config";
  context.executable = browser;
  context.on_window_event = [](platform::webview::PageWindowId, platform::webview::PageWindowEvent) {};
  ChromiumPageOpener opener(std::move(context));
  loop::testing::FakeLoop loop;

  // Each open after an end starts a new browser, until three have ended
  // within a minute of their start.
  base::Result<std::unique_ptr<loop::PageWindow>, std::string> opened = base::make_unexpected(std::string());
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    opened = opener.open(loop.loop(), loop::PageKind::panel());
    if (!opened && opened.error().starts_with("the web view keeps ending")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the web view keeps ending: the browser closed its pipe");
  std::ifstream in(starts);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "start\nstart\nstart\n");
  EXPECT_EQ(opener.open(loop.loop(), loop::PageKind::panel()).error(), opened.error());
}

}  // namespace
}  // namespace app::bindings
