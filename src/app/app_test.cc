#include "app/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace app {
namespace {

TEST(App, ShowPanelIsKeptForThePanelAndQuitEndsTheLoop) {
  base::testing::LogCapture log{base::log::Level::info};
  AppEventLoop loop;
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, false);
  ASSERT_TRUE(app.proxy().send(app_event::ShowPanel{}));
  ASSERT_TRUE(app.proxy().send(app_event::QuitRequested{}));
  ASSERT_TRUE(app.proxy().send(app_event::ShowPanel{}));  // after the quit: dropped
  loop.run(app);
  std::vector<std::string> seen;
  for (const auto& e : log.events()) seen.push_back(e.message);
  EXPECT_TRUE(app.reveal_panel_when_ready());
  EXPECT_EQ(seen, (std::vector<std::string>{"the event loop runs", "the panel is asked to open", "quitting"}));
  EXPECT_FALSE(app.proxy().send(app_event::ShowPanel{}));
}

TEST(App, EachSnapshotReplacesTheLastOne) {
  AppEventLoop loop;
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, false);
  for (const char* project : {"first", "second"}) {
    auto snapshot = std::make_unique<controller::StateSnapshot>();
    snapshot->pending_project = project;
    ASSERT_TRUE(app.proxy().send(app_event::StateChanged{std::move(snapshot)}));
  }
  ASSERT_TRUE(app.proxy().send(app_event::QuitRequested{}));
  loop.run(app);
  ASSERT_TRUE(app.snapshot());
  EXPECT_EQ(app.snapshot()->pending_project, "second");
}

}  // namespace
}  // namespace app
