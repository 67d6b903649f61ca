/*
 * Takes one fake factory through a refused open, then an island from its first calls to its
 * closing, then a terminal, and checks the records at each stage.
 */
#include "platform/webview/testing/fake_page_windows.h"

#include <gtest/gtest.h>

using namespace platform::webview;
using platform::webview::testing::FakePageWindows;

TEST(FakePageWindows, RecordsWhatAPageWouldSeeAndPlaysThePage) {
  std::vector<std::pair<PageWindowId, std::string>> posted;
  FakePageWindows windows([&](PageWindowId w, std::string text) { posted.emplace_back(w, std::move(text)); });

  windows.fail_next_open("the web view is not running");
  auto failed = windows.open(PageKind::panel());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the web view is not running");

  auto island = windows.open(PageKind::island());
  ASSERT_TRUE(island);
  auto& page = **island;
  const auto id = page.id();
  EXPECT_FALSE(page.is_visible());
  page.show({{"n", 1}});
  page.call("icons", nlohmann::json::object());
  EXPECT_TRUE(windows.state(id).scripts.empty());

  // Posting only reaches the sink; the window becomes ready when the test, in the caller's role,
  // calls on_ready.
  windows.post(id, R"({"type":"ready"})");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, id);
  page.on_ready();
  // The call comes before the state although show was made first: held calls run ahead of the
  // newest state.
  EXPECT_EQ(windows.state(id).scripts,
            (std::vector<std::string>{"window.marquen.icons({})", R"(window.marquen.show({"n":1}))"}));

  page.reveal(AnchorRect{1, 2, 3, 4});
  page.set_content_height(200);
  page.hide();
  page.set_content_height(300);  // hidden: no layout
  EXPECT_EQ(windows.state(id).journal, (std::vector<std::string>{"reveal", "layout", "hide"}));
  EXPECT_EQ(windows.state(id).anchor, (AnchorRect{1, 2, 3, 4}));

  // Destroys the window through the result that owns it; its record must stay readable.
  island->reset();
  EXPECT_TRUE(windows.state(id).closed);
  auto terminal = windows.open(PageKind::terminal_window(7));
  ASSERT_TRUE(terminal);
  EXPECT_NE((*terminal)->id(), id);
  EXPECT_TRUE((*terminal)->is_visible());
  EXPECT_EQ((*terminal)->kind().terminal, 7u);
}
