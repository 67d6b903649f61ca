/*
 * Checks the pieces of start-up and shutdown against fakes, real sockets and real process limits.
 * The tests of the application state go through Harness, which binds a LoopShell to recording
 * fakes: a test queues events on the loop's proxy, runs the loop until something ends it, then
 * reads what the fakes and the command queue hold. The tests of the real controller use a runtime
 * and a temporary user folder instead. As run() returns only when the loop is told to exit, a test
 * has to arrange for that before it calls it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/app.h"
#include "app/bindings/loop_shell.h"
#include "app/controller/testing/fakes.h"
#include "app/loop/testing/fakes.h"
#include "app/startup/clients.h"
#include "app/startup/controller_start.h"
#include "app/startup/open_files.h"
#include "app/startup/program_tray.h"
#include "app/startup/shutdown.h"
#include "app/startup/ssh_agent_probe.h"
#include "app/testing/temp_dir.h"
#include "base/clock.h"
#include "base/testing/log_capture.h"
#include "platform/credentials/memory_credential_store.h"
#include "platform/notifications/fake_notifier.h"
#include "platform/tray/fake_tray.h"

namespace app::startup {
namespace {

using namespace std::chrono_literals;
using controller::ControllerCommand;

TEST(SharedClients, AddressesAreLowerCasedAndTakeTheRequestsPort) {
  Config config = Config::defaults();
  config.addresses.emplace("Account.Example.ORG", boost::asio::ip::make_address("127.0.0.7"));
  // The two leading bytes are UTF-8 for a capital A with diaeresis. Lower-casing by Unicode rules
  // would change this key, and the count at the end of the test would be 0.
  config.addresses.emplace("\xc3\x84rger.example", boost::asio::ip::make_address("::1"));
  auto table = address_overrides(config);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("account.example.org"), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.7"), 0));
  // Only ASCII letters change case.
  EXPECT_EQ(table.count("\xc3\x84rger.example"), 1u);
}

TEST(SharedClients, WithoutAKeychainTheSignInLivesInMemory) {
  base::Runtime runtime;
  auto store = std::make_shared<platform::testing::MemoryCredentialStore>();
  // A stored sign-in is read through the entry.
  Config config = Config::defaults();
  // The entry is named by the client id and the issuer joined by a space, so a sign-in belongs to
  // that pair; building the clients with another issuer would look for another entry.
  store->put("net.marquen.norla-desktop", config.client_id + " " + config.issuer,
             std::vector<std::uint8_t>{'r', 't'});
  {
    // The inner block ends this capture and these clients before the store is made to fail and the
    // second capture begins.
    base::testing::LogCapture log{base::log::Level::info};
    auto clients = build_shared_clients(runtime.executor(), config, {}, *store);
    ASSERT_TRUE(clients) << clients.error();
    EXPECT_TRUE(clients->login->credential.has_value());
    EXPECT_EQ(clients->login->state.refresh_token, "rt");
    EXPECT_EQ(clients->connector->http->options().user_agent, "marquen-norla-desktop/0.1.4");
    EXPECT_EQ(log.count("no keychain: the sign-in lasts until the application quits"), 0u);
  }
  // From here on opening the store fails. The clients are still built, only without a credential
  // or a stored token: a missing keychain costs the sign-in its permanence, not the program its
  // start.
  store->set_faults({.open = "no Secret Service"});
  base::testing::LogCapture log{base::log::Level::info};
  auto clients = build_shared_clients(runtime.executor(), config, {}, *store);
  ASSERT_TRUE(clients) << clients.error();
  EXPECT_FALSE(clients->login->credential.has_value());
  EXPECT_EQ(clients->login->state.refresh_token, std::nullopt);
  EXPECT_EQ(log.count("no keychain: the sign-in lasts until the application quits",
                      "the credential store failed: no Secret Service"),
            1u);

  // A file that holds no usable certificate ends start-up.
  auto broken = build_shared_clients(runtime.executor(), config,
                                     {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"}, *store);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("the certificate authority file is not usable: ")) << broken.error();
}

// The application state with its shell bound as start-up binds it, over a
// recording tray, notifier and page windows, and the controller's commands
// on a queue the test reads.
struct Harness {
  // The application's parts get a copy of tx and the shell gets tx itself at the very end, so both
  // feed the one queue that command_kinds() reads. The raw pointers to the notifier, opener and
  // tray are taken before ownership moves away, and are good only while the new owners keep those
  // objects.
  explicit Harness(std::optional<StartupHandshake> handshake = std::nullopt, bool tray_fails = false) {
    auto [tx, rx] = base::unbounded<ControllerCommand>();
    commands.emplace(std::move(rx));
    AppParts parts;
    parts.commands = tx;
    auto notifier = std::make_unique<platform::notifications::FakeNotifier>([](platform::notifications::Event) {});
    notes = notifier.get();
    parts.notifier = std::move(notifier);
    app.emplace(Config::defaults(), "/nonexistent", loop.create_proxy(), handshake, std::move(parts));

    bindings::LoopShellParts shell;
    auto o = std::make_unique<loop::testing::FakePageWindowOpener>();
    opener = o.get();
    shell.opener = std::move(o);
    shell.tray_events = forward_tray_events(loop.create_proxy());
    // Called while the loop runs, not here, so trays_opened is 0 and tray is null until then. It
    // captures `this`, as start_report does, so a Harness has to stay where it was made.
    shell.open_tray = [this, tray_fails](std::string, std::string, platform::tray::EventSink sink)
        -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
      ++trays_opened;
      if (tray_fails) return base::make_unexpected(std::string("no session bus"));
      auto t = std::make_unique<platform::tray::FakeTray>(std::move(sink));
      tray = t.get();
      return t;
    };
    shell.light_theme = [] { return true; };
    shell.startup_report = handshake;
    // Reaches back into the application, which is why app is emplaced before the shell is built
    // and bound.
    shell.start_report = [this](const StartupHandshake&) -> base::Result<void, std::string> {
      app->panel_page_ready();
      return {};
    };
    app->set_shell(std::make_unique<bindings::LoopShell>(std::move(shell), std::move(tx)));
  }
  // Empties the queue without waiting, so a second call returns only what was sent since the
  // first. The commands' contents are dropped and only their kinds kept.
  std::vector<std::size_t> command_kinds() {
    std::vector<std::size_t> kinds;
    while (auto c = commands->try_recv()) kinds.push_back(c->index());
    return kinds;
  }

  AppEventLoop loop;
  std::optional<base::Receiver<ControllerCommand>> commands;
  platform::notifications::FakeNotifier* notes = nullptr;
  platform::tray::FakeTray* tray = nullptr;
  loop::testing::FakePageWindowOpener* opener = nullptr;
  int trays_opened = 0;
  // Declared last and so destroyed first, while the loop whose proxy it was given and the command
  // receiver still exist.
  std::optional<App> app;
};

// Positions of the alternatives in the command variant, taken from sample values so that the
// expectations follow a change in the variant's order.
const std::size_t kCheckUpdate = ControllerCommand(controller::command::CheckUpdate{}).index();
const std::size_t kQuit = ControllerCommand(controller::command::Quit{}).index();
const std::size_t kRefresh = ControllerCommand(controller::command::Refresh{}).index();

TEST(ProgramTray, MadeOnTheFirstPassAndItsItemsReachTheLoop) {
  base::testing::LogCapture log{base::log::Level::info};
  Harness h;
  // Delivered on the first pass, after the tray is made.
  h.app->proxy().send(app_event::MenuChosen{"not-an-item"});
  h.app->proxy().send(app_event::MenuChosen{"check-update"});
  h.app->proxy().send(app_event::MenuChosen{"open"});
  h.app->proxy().send(app_event::MenuChosen{"quit"});
  h.app->proxy().send(app_event::MenuChosen{"open"});  // after the quit: never handled
  h.loop.run(*h.app);

  ASSERT_NE(h.tray, nullptr);
  EXPECT_EQ(h.trays_opened, 1);
  EXPECT_EQ(h.tray->tooltip, "Marquen Norla");
  // The separator counts as an entry, which is why the quit item is number 4 in the click test
  // below.
  ASSERT_EQ(h.tray->menu.size(), 4u);
  // The panel window made on the same pass is revealed by both "open"s.
  EXPECT_EQ(h.command_kinds(), (std::vector<std::size_t>{kCheckUpdate, kRefresh, kRefresh, kQuit}));
  ASSERT_EQ(h.opener->opened, (std::vector<loop::PageKind>{loop::PageKind::panel()}));
  EXPECT_EQ(h.opener->windows[100].journal, (std::vector<std::string>{"reveal", "reveal"}));
}

// Five facility events go in and three come out. The separator (3) and the unknown number 99 are
// dropped, the activation keeps its point, and items 4 and 1 become "quit" and "open" in the order
// they were clicked.
TEST(ProgramTray, FacilityEventsBecomeApplicationEvents) {
  struct Recorder {
    std::vector<AppEvent> got;
    void new_events(platform::ActiveEventLoop&, platform::StartCause) {}
    void window_event(platform::ActiveEventLoop&, platform::window::WindowId, platform::window::WindowEvent) {}
    void user_event(platform::ActiveEventLoop& loop, AppEvent e) {
      got.push_back(std::move(e));
      // Three is the number expected. A dropped click that came through after all would take one
      // of the three places and fail the checks below; with fewer than three events the loop would
      // not end.
      if (got.size() == 3) loop.exit();
    }
    void about_to_wait(platform::ActiveEventLoop&) {}
  } recorder;
  AppEventLoop loop;
  auto sink = forward_tray_events(loop.create_proxy());
  sink(platform::tray::MenuClicked{3});  // the separator
  sink(platform::tray::Activated{120, 840});
  sink(platform::tray::MenuClicked{99});
  sink(platform::tray::MenuClicked{4});
  sink(platform::tray::MenuClicked{1});
  loop.run(recorder);
  ASSERT_EQ(recorder.got.size(), 3u);
  auto* click = std::get_if<app_event::TrayActivity>(&recorder.got[0]);
  ASSERT_NE(click, nullptr);
  EXPECT_EQ(click->icon_id, kProgramTrayId);
  EXPECT_EQ(click->x, 120);
  EXPECT_EQ(click->y, 840);
  EXPECT_EQ(std::get<app_event::MenuChosen>(recorder.got[1]).id, "quit");
  EXPECT_EQ(std::get<app_event::MenuChosen>(recorder.got[2]).id, "open");
}

TEST(ProgramTray, WithoutATrayAWaitingInstallerEndsTheStart) {
  for (bool waiting : {false, true}) {
    base::testing::LogCapture log{base::log::Level::info};
    std::optional<StartupHandshake> handshake;
    if (waiting) handshake = StartupHandshake{base::Uuid{}, 42};
    Harness h(handshake, /*tray_fails=*/true);
    // Without a handshake a failed tray leaves the loop running, so the test has to end it; with
    // one, nothing is queued and run() returns only if the start gives up.
    if (!waiting) h.app->proxy().send(app_event::QuitRequested{});
    h.loop.run(*h.app);
    EXPECT_FALSE(h.app->has_tray());
    EXPECT_EQ(log.count("the tray icon could not be created", "no session bus"), 1u);
    // Only the waiting start quits by itself; either way the controller hears it.
    EXPECT_EQ(h.command_kinds(), std::vector<std::size_t>{kQuit});
    // The log line tells the two ways out apart: a requested quit writes it, a start that gives up
    // does not.
    EXPECT_EQ(log.count("quitting"), waiting ? 0u : 1u);
  }
}

TEST(StartupReport, SentOnceOnThePanelsReadyWhileTheTrayExists) {
  // No installer serves the pipe, so each attempt ends in its warning.
  const char* warning = "本机启动健康报告未送达；安装仍未确认";
  // The report is sent from a detached thread, so its warning comes at some later moment. This
  // polls for up to 10 s and returns the count it reached, leaving the verdict to the caller.
  auto wait_for_warnings = [&](base::testing::LogCapture& log, std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         log.count(warning) < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    return log.count(warning);
  };
  base::testing::LogCapture log{base::log::Level::info};
  Harness h(StartupHandshake{base::Uuid{}, 42});
  h.app->panel_page_ready();  // before the first pass: no tray yet
  h.app->proxy().send(app_event::QuitRequested{});
  h.loop.run(*h.app);
  // The early ready is not remembered: the tray made on the first pass must not set off the report
  // afterwards. The pause gives a wrongly sent one time to leave its warning.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count(warning), 0u);
  ASSERT_TRUE(h.app->has_tray());
  h.app->panel_page_ready();
  h.app->panel_page_ready();  // a reloaded page
  EXPECT_EQ(wait_for_warnings(log, 1), 1u);
  // Reaching one warning does not rule out a second that is still on its way, so the count is
  // taken again after a pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count(warning), 1u);

  // Without a handshake nothing is reported.
  base::testing::LogCapture quiet{base::log::Level::info};
  Harness plain;
  plain.app->proxy().send(app_event::QuitRequested{});
  plain.loop.run(*plain.app);
  plain.app->panel_page_ready();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.count(warning), 0u);
}

TEST(UserErrors, ReachTheUserAsANotificationAndStayForThePanel) {
  Harness h;
  // Only the first text is for the user. The exact comparisons below make sure that "no route"
  // gets into neither the notification nor the error kept for the panel.
  h.app->proxy().send(app_event::UserErrorReported{UserError::with_str("无法连接该机器，请稍后重试。", "no route")});
  h.app->proxy().send(app_event::QuitRequested{});
  h.loop.run(*h.app);
  ASSERT_EQ(h.notes->shown.size(), 1u);
  EXPECT_EQ(h.notes->shown[0].title, "Marquen Norla");
  EXPECT_EQ(h.notes->shown[0].body, "无法连接该机器，请稍后重试。");
  ASSERT_TRUE(h.app->shown_error());
  EXPECT_EQ(h.app->shown_error()->text, "无法连接该机器，请稍后重试。");
}

// The program's controller over the real neighbours: "检查更新…" asks the
// "releases" endpoint (here a closed loopback port) through the shared client.
TEST(ProgramController, AnUpdateCheckAsksTheReleaseEndpoint) {
  testing::TempDir dir;
  base::Runtime runtime;
  auto store = std::make_shared<platform::testing::MemoryCredentialStore>();
  Config config = Config::defaults();
  config.releases = "https://releases.test:1";
  // The override leads the made-up host to the loopback address without a name lookup, while port
  // 1 still comes from the URL.
  config.addresses = {{"releases.test", boost::asio::ip::make_address("127.0.0.1")}};
  auto clients = build_shared_clients(runtime.executor(), config, {}, *store);
  ASSERT_TRUE(clients) << clients.error();
  AppEventLoop loop;
  auto running = start_controller(runtime, loop.create_proxy(), dir.path(), config, State::load(dir.path()),
                                  controller_services(runtime.executor(), *clients, config));
  running.commands.send_now(controller::command::CheckUpdate{});
  struct Watcher {
    std::optional<std::string> failed;
    void new_events(platform::ActiveEventLoop&, platform::StartCause) {}
    void window_event(platform::ActiveEventLoop&, platform::window::WindowId, platform::window::WindowEvent) {}
    void user_event(platform::ActiveEventLoop& loop, AppEvent e) {
      auto* changed = std::get_if<app_event::StateChanged>(&e);
      if (!changed) return;
      // Snapshots sent before the check has failed come through here too and are passed over. Only
      // the failure ends the loop, so a check that never failed would keep run() from returning.
      if (auto* f = std::get_if<controller::update_state::Failed>(&changed->snapshot->update)) {
        failed = f->text;
        loop.exit();
      }
    }
    void about_to_wait(platform::ActiveEventLoop&) {}
  } watcher;
  loop.run(watcher);
  ASSERT_TRUE(watcher.failed);
  EXPECT_TRUE(watcher.failed->starts_with("无法连接更新服务: ")) << *watcher.failed;
  // Drops the command sender so that the controller finds its queue closed and ends, instead of
  // using up the 3 s that stop_runtime waits for it.
  running.commands = {};
  stop_runtime(runtime, std::move(running.task));
}

TEST(SshAgent, ReachableWhenItsSocketAcceptsAConnection) {
  testing::TempDir dir;
  std::string path = (dir / "agent.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // Nothing here calls accept: a Unix stream connection succeeds for the client once it is in the
  // listener's backlog, and that is all the probe asks for.
  ASSERT_EQ(::listen(listener, 4), 0);

  base::Runtime runtime;
  LocalSshAgentProbe probe;
  // The probe reads the variable anew on each call, so changing the environment in between is
  // enough. A null pointer removes the variable, which the probe treats like an empty path.
  auto reachable = [&](const char* sock) {
    if (sock) {
      ::setenv("SSH_AUTH_SOCK", sock, 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    auto r = runtime.block_on(probe.probe());
    return r && *r;
  };
  EXPECT_TRUE(reachable(path.c_str()));
  EXPECT_FALSE(reachable((dir / "none.sock").c_str()));
  EXPECT_FALSE(reachable(""));
  EXPECT_FALSE(reachable(nullptr));
  ::close(listener);
  // Closing the listener leaves the socket's file in the folder, so this also shows that an
  // existing file is not taken for a running agent.
  EXPECT_FALSE(reachable(path.c_str()));  // nobody listens any more
  ::unsetenv("SSH_AUTH_SOCK");
}

// A controller that does not end when its queue closes keeps shutdown at
// most the controller's wait plus the runtime's grace; one that ends lets
// shutdown go on at once.
TEST(Shutdown, WaitsForTheControllerWithinItsLimits) {
  struct Case {
    bool busy;
    std::chrono::milliseconds at_least, at_most;
  };
  // The idle controller has to let shutdown through within 1 s. The busy one uses up the whole 3 s
  // wait, then at most the runtime's 2 s grace; the remaining 500 ms are slack for a slow machine.
  for (const Case& c : {Case{false, 0ms, 1000ms}, Case{true, 3000ms, 5500ms}}) {
    testing::TempDir dir;
    base::Runtime runtime;
    base::JoinHandle<void> task;
    if (c.busy) {
      // Busy with a step that takes far longer than shutdown allows.
      task = runtime.spawn([]() -> base::Task<void> { co_await base::sleep(std::chrono::minutes(5)); }());
    } else {
      auto services = controller::ControllerServices{
          std::make_shared<controller::testing::FakeAccountServices>(),
          std::make_shared<controller::testing::FakeSessionTasks>(),
          std::make_shared<controller::testing::FakeUpdateService>(),
          std::make_shared<controller::testing::FakeSshAgentProbe>(),
          std::make_shared<controller::testing::FakeOpener>()};
      AppEventLoop loop;
      auto running = start_controller(runtime, loop.create_proxy(), dir.path(), Config::defaults(), State::load(dir.path()),
                                      std::move(services));
      task = std::move(running.task);
      // The application state is gone: the command queue closes.
      running.commands = {};
    }
    // The clock starts only now, so the time spent starting the controller does not count.
    auto started = std::chrono::steady_clock::now();
    stop_runtime(runtime, std::move(task));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.busy;
    EXPECT_LE(took, c.at_most) << c.busy;
  }
}

TEST(OpenFiles, TheSoftLimitRisesToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room below it";
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  rlimit low = before;
  // A soft limit of 64 allows the descriptor numbers 0 to 63, so asking for a free number from 64
  // upwards has to fail until the limit is raised.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // At the low limit a descriptor above it cannot be had.
  EXPECT_LT(::fcntl(0, F_DUPFD_CLOEXEC, 64), 0);
  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->rlim_cur, before.rlim_max);
  const int high = ::fcntl(0, F_DUPFD_CLOEXEC, 64);
  EXPECT_GE(high, 64);
  if (high >= 0) ::close(high);
  // The limit belongs to the whole process, so the earlier value is put back for whatever runs
  // next.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace app::startup
