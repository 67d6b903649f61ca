#include "app/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/loop/testing/fakes.h"
#include "base/testing/log_capture.h"
#include "base/testing/manual_clock.h"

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

TEST(App, BoundHandlersTakePageMessagesAndAPagesQuitEndsTheLoop) {
  AppEventLoop loop;
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, false);
  loop::testing::FakePageWindowOpener opener;
  loop::testing::FakeShell shell;
  loop::testing::FakeSessions sessions;
  loop::testing::FakeNotifications notifications;
  base::testing::ManualClock clock;
  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  auto handlers = std::make_unique<loop::EventHandlers>(
      loop::ShellBindings{opener, shell, sessions, notifications, clock}, std::move(commands), std::nullopt,
      [](const StartupHandshake&) -> base::Result<void, std::string> { return {}; }, false);
  std::vector<std::string> panel_journal;
  handlers->panel().set_panel(std::make_unique<loop::testing::FakePageWindow>(5, &panel_journal, nullptr));
  app.set_handlers(std::move(handlers));

  ASSERT_TRUE(app.proxy().send(app_event::PageMessage{5, R"({"type":"connect","machine":"m1"})"}));
  ASSERT_TRUE(app.proxy().send(app_event::PageMessage{5, R"({"type":"quit"})"}));
  ASSERT_TRUE(app.proxy().send(app_event::PageMessage{5, R"({"type":"sign-in"})"}));  // after the quit
  loop.run(app);
  auto connect = command_rx.try_recv();
  ASSERT_TRUE(connect);
  ASSERT_TRUE(std::holds_alternative<controller::command::Connect>(*connect));
  EXPECT_EQ(std::get<controller::command::Connect>(*connect).machine_id, "m1");
  auto quit = command_rx.try_recv();
  ASSERT_TRUE(quit);
  EXPECT_TRUE(std::holds_alternative<controller::command::Quit>(*quit));
  EXPECT_FALSE(command_rx.try_recv());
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
