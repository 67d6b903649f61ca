/*
 * Runs an `App` on its own event loop with a shell made of fakes, then checks the commands, shell
 * calls, error and snapshot that result. Each test queues its events through the proxy first and
 * calls `loop.run` afterwards, so the order is fixed and a quit among the events lets the run
 * return. `RecordingShell` passes ordinary events to real `EventHandlers` and journals the calls
 * the application makes on the shell directly.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/loop/event_handlers.h"
#include "app/loop/testing/fakes.h"
#include "base/testing/manual_clock.h"

namespace app {
namespace {

// The loop's handlers over fakes, recording what the application state
// hands to the shell itself.
struct RecordingShell final : AppShell {
  explicit RecordingShell(loop::CommandSender commands)
      : handlers(loop::ShellBindings{opener, shell, sessions, notifications, clock}, std::move(commands),
                 std::nullopt, [](const StartupHandshake&) -> base::Result<void, std::string> { return {}; },
                 false) {}
  void first_pass(platform::ActiveEventLoop&) override {
    ++first_passes;
    // Window id 5 is the one the first test's page messages carry. Calls on this panel are written
    // to `panel_journal`.
    handlers.panel().set_panel(std::make_unique<loop::testing::FakePageWindow>(5, &panel_journal, nullptr));
  }
  void state_changed(platform::ActiveEventLoop&, const controller::StateSnapshot& s) override {
    // Keeps just the number of island entries: a snapshot with two entries is recorded as 2.
    states.push_back(s.island.size());
  }
  bool handle(platform::ActiveEventLoop& loop, AppEvent& event) override { return handlers.handle(loop, event); }
  bool has_tray() const override { return true; }
  bool has_panel() const override { return true; }
  // Keeps the address, so that a test can check that it was given the app's own hosts and not
  // others.
  void bind_sessions(session::SessionHosts& hosts) override { bound = &hosts; }
  void sessions_changed(platform::ActiveEventLoop&) override { ++session_changes; }
  void session_started(const std::string& m, const base::Sender<controller::HostEvent>&) override {
    session_journal.push_back("started " + m);
  }
  // The content of the update is dropped; a line in the journal says that one arrived, and its
  // place there says when.
  void session_tray_update(const std::string& m, desktop::session::TrayUpdate) override {
    session_journal.push_back("tray " + m);
  }
  void session_ended(const std::string& m) override { session_journal.push_back("ended " + m); }

  std::vector<std::string> session_journal;

  session::SessionHosts* bound = nullptr;
  int session_changes = 0;
  loop::testing::FakePageWindowOpener opener;
  loop::testing::FakeShell shell;
  loop::testing::FakeSessions sessions;
  loop::testing::FakeNotifications notifications;
  base::testing::ManualClock clock;
  // Declared after the fakes because members are built in declaration order and the handlers are
  // constructed from them.
  loop::EventHandlers handlers;
  std::vector<std::string> panel_journal;
  int first_passes = 0;
  std::vector<std::size_t> states;
};

TEST(App, EveryEventTakesTheBoundShellsPathAndAPagesQuitEndsTheLoop) {
  AppEventLoop loop;
  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  startup::AppParts parts;
  // Copied here and moved into the shell below, so the app and the handlers feed the same receiver
  // and the order of their commands can be compared.
  parts.commands = commands;
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));
  auto bound = std::make_unique<RecordingShell>(std::move(commands));
  // Taken before the pointer is moved: ownership passes to the app, but the object keeps its
  // address.
  RecordingShell& shell = *bound;
  app.set_shell(std::move(bound));
  // Holds before the loop runs: `set_shell` itself binds the sessions.
  EXPECT_EQ(shell.bound, &app.sessions());

  auto snapshot = std::make_unique<controller::StateSnapshot>();
  snapshot->island.resize(2);
  ASSERT_TRUE(app.proxy().send(app_event::StateChanged{std::move(snapshot)}));
  ASSERT_TRUE(
      app.proxy().send(app_event::UserErrorReported{UserError::with_str("无法连接该机器，请稍后重试。", "x")}));
  ASSERT_TRUE(app.proxy().send(app_event::ShowPanel{}));
  ASSERT_TRUE(app.proxy().send(app_event::PageMessage{5, R"({"type":"connect","machine":"m1"})"}));
  ASSERT_TRUE(app.proxy().send(app_event::PageMessage{5, R"({"type":"quit"})"}));
  // The send still succeeds since the loop has not run yet, but the commands checked below contain
  // nothing for it.
  ASSERT_TRUE(app.proxy().send(app_event::PageMessage{5, R"({"type":"sign-in"})"}));  // after the quit
  loop.run(app);

  EXPECT_EQ(shell.first_passes, 1);
  EXPECT_EQ(shell.states, (std::vector<std::size_t>{2}));
  ASSERT_TRUE(app.shown_error());
  EXPECT_EQ(shell.panel_journal, (std::vector<std::string>{"reveal"}));
  std::vector<std::size_t> kinds;
  std::string connected;
  while (auto c = command_rx.try_recv()) {
    if (auto* connect = std::get_if<controller::command::Connect>(&*c)) connected = connect->machine_id;
    kinds.push_back(c->index());
  }
  namespace cmd = controller::command;
  using C = controller::ControllerCommand;
  // Compares the kinds by variant index, each taken from a default-made command, so reordering the
  // variant's alternatives does not break the test.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{C(cmd::Refresh{}).index(), C(cmd::Connect{}).index(),
                                             C(cmd::Quit{}).index()}));
  EXPECT_EQ(connected, "m1");
  // The same proxy accepted events before the run; once the loop has ended it refuses them.
  EXPECT_FALSE(app.proxy().send(app_event::ShowPanel{}));
}

TEST(App, EachSnapshotReplacesTheLastOne) {
  AppEventLoop loop;
  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt);
  app.set_shell(std::make_unique<RecordingShell>(std::move(commands)));
  for (const char* project : {"first", "second"}) {
    auto snapshot = std::make_unique<controller::StateSnapshot>();
    snapshot->pending_project = project;
    ASSERT_TRUE(app.proxy().send(app_event::StateChanged{std::move(snapshot)}));
  }
  // Queued last, so both snapshots are handled before the loop ends.
  ASSERT_TRUE(app.proxy().send(app_event::QuitRequested{}));
  loop.run(app);
  ASSERT_TRUE(app.snapshot());
  EXPECT_EQ(app.snapshot()->pending_project, "second");
}

// The mirrored tray icons follow the session runs: a run's start, its tray
// updates (not an older run's) and its end reach the shell in order.
TEST(App, SessionRunsAndTheirTrayUpdatesReachTheShell) {
  AppEventLoop loop;
  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt);
  auto bound = std::make_unique<RecordingShell>(std::move(commands));
  RecordingShell& shell = *bound;
  app.set_shell(std::move(bound));
  auto [host_tx, host_rx] = base::unbounded<controller::HostEvent>();
  // The key of `old_run` is the higher number, so a stale update cannot be told by a smaller key.
  const controller::SessionKey run{1}, old_run{2};
  // Makes a new event for each send; icon 7 is arbitrary, as the recorder ignores it.
  auto tray = [] {
    return std::make_shared<controller::SeamlessEvent>(
        desktop::session::seamless_event::Tray{desktop::session::tray_update::IconRemoved{7}});
  };
  ASSERT_TRUE(app.proxy().send(app_event::SessionStarted{"m1", run, host_tx, {}}));
  // Names the right machine but not the run just started, so it must not reach the shell: the
  // journal has one "tray m1" for two updates sent.
  ASSERT_TRUE(app.proxy().send(app_event::SessionEvent{"m1", old_run, tray()}));
  ASSERT_TRUE(app.proxy().send(app_event::SessionEvent{"m1", run, tray()}));
  ASSERT_TRUE(app.proxy().send(app_event::SessionEnded{"m1", run}));
  ASSERT_TRUE(app.proxy().send(app_event::QuitRequested{}));
  loop.run(app);
  EXPECT_EQ(shell.session_journal, (std::vector<std::string>{"started m1", "tray m1", "ended m1"}));
}

}  // namespace
}  // namespace app
