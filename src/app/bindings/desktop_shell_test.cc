/*
 * Tests the shell as a whole over fake page windows, a fake tray and a fake notifier, and the
 * lookup of the embedded pages. `Bound` assembles the shell and keeps plain pointers to the fakes
 * it has given away; tests run `first_pass`, feed in states and read each window's journal. The
 * notification test builds its own shell because it also needs a runtime and session hosts. The
 * panel is window 100 in these journals and the island 101.
 */
#include "app/bindings/embedded_documents.h"
#include "app/bindings/loop_shell.h"

#include <gtest/gtest.h>

#include "app/loop/testing/fakes.h"
#include "app/testing/temp_dir.h"
#include "base/testing/test_runtime.h"
#include "platform/notifications/fake_notifier.h"
#include "platform/tray/fake_tray.h"

namespace app::bindings {
namespace {

using loop::testing::FakePageWindowOpener;

// Requests differ only in their id, which is what the tests look for in the island's state.
controller::IslandEntry request(std::string id) {
  controller::IslandEntry e;
  e.id = std::move(id);
  e.machine = "build-01";
  e.pam_service = "sudo";
  e.tty = "/dev/pts/3";
  e.created = 100;
  e.expires = 60'100;
  return e;
}

// The shell as start-up binds it, over a recording tray and page windows.
struct Bound {
  // The tray callback captures `this`, so a `Bound` must stay where it was built.
  Bound() {
    auto o = std::make_unique<FakePageWindowOpener>();
    // The shell owns the opener from here on; this pointer is good while the shell lives.
    opener = o.get();
    LoopShellParts parts;
    parts.opener = std::move(o);
    parts.open_tray = [this](std::string, std::string, platform::tray::EventSink sink)
        -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
      auto t = std::make_unique<platform::tray::FakeTray>(std::move(sink));
      // Read when the tray is made, so a test has to change `in_tray` before `first_pass`.
      t->in_tray = in_tray;
      tray = t.get();
      return t;
    };
    parts.tray_events = [](platform::tray::Event) {};
    parts.light_theme = [] { return true; };
    auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
    commands.emplace(std::move(rx));
    shell = std::make_unique<LoopShell>(std::move(parts), std::move(tx));
  }
  void state(std::vector<controller::IslandEntry> island) {
    // The shell keeps the snapshot's address, so it must be this member and not a local. `emplace`
    // builds the new one in the same storage.
    snapshot.emplace();
    snapshot->island = std::move(island);
    shell->state_changed(loop.loop(), *snapshot);
  }
  const std::vector<std::string>& journal(std::uint64_t id) { return opener->windows[id].journal; }

  loop::testing::FakeLoop loop;
  FakePageWindowOpener* opener = nullptr;
  platform::tray::FakeTray* tray = nullptr;
  bool in_tray = true;  // what the tray says when made
  std::optional<base::Receiver<controller::ControllerCommand>> commands;
  std::optional<controller::StateSnapshot> snapshot;  // kept as the application state keeps it
  // Declared last so that it is destroyed first, while the snapshot it points to still exists.
  std::unique_ptr<LoopShell> shell;
};

TEST(LoopShell, FirstPassMakesTheTrayAndAHiddenPanelThatEachStateReaches) {
  Bound b;
  b.shell->first_pass(b.loop.loop());
  ASSERT_NE(b.tray, nullptr);
  EXPECT_EQ(b.tray->menu.size(), 4u);
  EXPECT_TRUE(b.shell->has_tray());
  ASSERT_TRUE(b.shell->has_panel());
  ASSERT_EQ(b.opener->opened, (std::vector<loop::PageKind>{loop::PageKind::panel()}));
  EXPECT_TRUE(b.journal(100).empty());  // no state yet: nothing shown, nothing revealed

  b.state({});
  // One "show" and no "reveal": the hidden panel is kept up to date without appearing.
  ASSERT_EQ(b.journal(100).size(), 1u);
  EXPECT_TRUE(b.journal(100)[0].starts_with("show {")) << b.journal(100)[0];
  EXPECT_EQ(b.opener->opened.size(), 1u);  // no island without a request or a transfer
}

TEST(LoopShell, WhereNoTrayShowsTheIconThePanelIsMadeAnOrdinaryWindow) {
  Bound b;
  b.in_tray = false;
  b.shell->first_pass(b.loop.loop());
  // A tray icon object exists even though no tray displays it, so this stays true and only the
  // panel changes.
  EXPECT_TRUE(b.shell->has_tray());
  EXPECT_EQ(b.journal(100), (std::vector<std::string>{"ordinary"}));
}

TEST(LoopShell, TheIslandShowsWhileARequestWaitsAndHidesWithout) {
  Bound b;
  b.shell->first_pass(b.loop.loop());
  // A copy of the pixels, to compare with after the icon has been drawn again.
  auto unbadged = b.tray->icon.at(0).argb;
  b.state({request("r1")});
  ASSERT_EQ(b.opener->opened, (std::vector<loop::PageKind>{loop::PageKind::panel(), loop::PageKind::island()}));
  // A reference to the live journal, so the sizes checked below grow with each state.
  const auto& island = b.journal(101);
  // The state is shown before the reveal, so the island never appears without its content.
  ASSERT_EQ(island.size(), 2u);
  EXPECT_NE(island[0].find("\"id\":\"r1\""), std::string::npos) << island[0];
  EXPECT_EQ(island[1], "reveal");
  EXPECT_NE(b.tray->icon.at(0).argb, unbadged);  // the badge

  b.state({request("r1"), request("r2")});  // visible already: shown, not revealed again
  ASSERT_EQ(island.size(), 3u);
  // Two requests give "more":1, the one beyond the first.
  EXPECT_NE(island[2].find("\"more\":1"), std::string::npos) << island[2];

  b.state({});
  ASSERT_EQ(island.size(), 4u);
  EXPECT_EQ(island[3], "hide");
  b.state({});  // hidden already
  EXPECT_EQ(island.size(), 4u);
  // Still the panel and one island: hiding it did not lead to another window.
  EXPECT_EQ(b.opener->opened.size(), 2u);
}

TEST(LoopShell, ThePanelIsGivenTheIconsItsStateNames) {
  Bound b;
  b.shell->first_pass(b.loop.loop());
  auto machine_with = [](std::vector<std::string> icons) {
    controller::MachineEntry m;
    m.id = "m1";
    m.name = "build-01";
    auto apps = std::make_shared<std::vector<controller::ApplicationEntry>>();
    for (auto& name : icons) {
      controller::ApplicationEntry a;
      a.id = name + ".desktop";
      a.label = name;
      const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
      // The bytes are copied, so the local array may go. Only the icon's name matters to this
      // test; the image is never decoded.
      a.icon = controller::IconRef{name, "image/png", base::Bytes::copy_from(png)};
      apps->push_back(std::move(a));
    }
    m.applications = std::move(apps);
    return m;
  };
  auto icon_pushes = [&] {
    std::vector<std::string> pushes;
    for (const auto& line : b.journal(100))
      if (line.starts_with("icons")) pushes.push_back(line);
    return pushes;
  };
  // Which of them the page still lacks is the page window's to know.
  b.snapshot.emplace();
  // The kept snapshot is changed in place here, which works because the shell reads it afresh on
  // every change.
  b.snapshot->machines = std::vector{machine_with({"aa", "bb"})};
  b.shell->state_changed(b.loop.loop(), *b.snapshot);
  b.snapshot->machines = std::vector{machine_with({"bb", "cc"})};
  b.shell->state_changed(b.loop.loop(), *b.snapshot);
  // "bb" is pushed both times: the shell hands over all icons the state names and does not track
  // what it sent before.
  EXPECT_EQ(icon_pushes(), (std::vector<std::string>{"icons aa bb", "icons bb cc"}));
}

// A session's notifications on a recording desktop: shown while its run
// lasts, taken off the desktop when the run ends or a new run replaces it.
TEST(LoopShell, ARunsEndAndItsReplacementTakeTheMachinesNotifications) {
  base::testing::TestRuntime rt;
  testing::TempDir dir;
  std::mutex mu;
  std::vector<shell::NotificationEvent> posted;
  // Stays null until the notifications call the factory below, which keeps the fake's ownership
  // with them.
  platform::notifications::FakeNotifier* desktop = nullptr;
  auto o = std::make_unique<FakePageWindowOpener>();
  LoopShellParts parts;
  parts.opener = std::move(o);
  parts.notifications = shell::Notifications::start(
      dir / "notifications", rt.executor(),
      [&](shell::NotificationEvent e) {
        std::lock_guard lock(mu);
        posted.push_back(std::move(e));
        return true;
      },
      [&](platform::notifications::EventSink sink)
          -> base::Result<std::unique_ptr<platform::notifications::Notifier>, std::string> {
        auto fake = std::make_unique<platform::notifications::FakeNotifier>(std::move(sink));
        desktop = fake.get();
        return std::unique_ptr<platform::notifications::Notifier>(std::move(fake));
      });
  auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
  LoopShell shell(std::move(parts), std::move(tx));
  // The hosts get a factory that always fails, as notifications need no session window.
  session::SessionHosts hosts([]() -> base::Result<std::unique_ptr<desktop::native::host::WindowPresenter>,
                                                   std::string> { return base::make_unexpected(std::string("none")); },
                              {});
  shell.bind_sessions(hosts);
  loop::testing::FakeLoop loop;
  auto [events_tx, events_rx] = base::unbounded<controller::HostEvent>();
  base::Sender<controller::HostEvent> host_tx = events_tx;
  const controller::SessionKey key{1};

  // Takes one notification the whole way: the run starts, its source opens, the notification is
  // posted, the callback receives the resulting event, and that event goes back to the shell,
  // which puts it on the desktop.
  auto show_one = [&](controller::SessionKey run) {
    hosts.start(base::make_unexpected(std::string("no display")), "m1", run, host_tx, nullptr);
    shell.session_started("m1", host_tx);
    // A named variable because `handle` takes the event by non-const reference.
    AppEvent opened = app_event::NotificationSourceOpened{"m1", "s1", "build-01", host_tx, run};
    shell.handle(loop.loop(), opened);
    controller::notes::Notification n;
    n.notification_id = 5;
    n.summary = "done";
    AppEvent note = app_event::NotificationPosted{"m1", run, std::make_unique<controller::notes::Notification>(n)};
    shell.handle(loop.loop(), note);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      // Run before the lock is taken: the callback locks the same mutex, so holding it here could
      // block the work being waited for.
      rt.run_until_idle();
      std::lock_guard lock(mu);
      if (!posted.empty()) break;
    }
    std::vector<shell::NotificationEvent> events;
    {
      std::lock_guard lock(mu);
      // Empties the list, so the second run's call counts only its own event.
      events = std::exchange(posted, {});
    }
    // A failed assertion leaves only this lambda, hence the `ASSERT_NO_FATAL_FAILURE` around each
    // call.
    ASSERT_EQ(events.size(), 1u);
    AppEvent show = app_event::SessionNotification{std::move(events[0])};
    shell.handle(loop.loop(), show);
  };
  ASSERT_NO_FATAL_FAILURE(show_one(key));
  ASSERT_NE(desktop, nullptr);
  ASSERT_EQ(desktop->shown.size(), 1u);
  EXPECT_TRUE(desktop->closed.empty());
  // A new run of the machine replaces the source, its notifications with it.
  ASSERT_NO_FATAL_FAILURE(show_one(controller::SessionKey{2}));
  // Both runs post notification id 5, but the desktop numbers them 1 and 2. The new run closes 1,
  // and its own end below closes 2.
  EXPECT_EQ(desktop->closed, std::vector<std::uint32_t>{1});
  ASSERT_EQ(desktop->shown.size(), 2u);
  shell.session_ended("m1");
  EXPECT_EQ(desktop->closed, (std::vector<std::uint32_t>{1, 2}));
}

TEST(LoopShell, WithoutPageWindowsTheTrayStillWorks) {
  Bound b;
  // Set before `first_pass`, which already tries to open the panel.
  b.opener->refusal = "no browser";
  b.shell->first_pass(b.loop.loop());
  EXPECT_TRUE(b.shell->has_tray());
  EXPECT_FALSE(b.shell->has_panel());
  auto unbadged = b.tray->icon.at(0).argb;
  b.state({request("r1")});  // the island cannot open either; the tray shows the badge
  EXPECT_NE(b.tray->icon.at(0).argb, unbadged);
}

}  // namespace
}  // namespace app::bindings

namespace app::bindings {
namespace {

TEST(EmbeddedDocuments, ServesThePagesByNameAndNothingElse) {
  EmbeddedDocuments documents;
  for (const char* page : {"panel.html", "island.html", "terminal.html"}) {
    auto found = documents.find(page);
    ASSERT_TRUE(found) << page;
    EXPECT_EQ(found->media_type, "text/html; charset=utf-8");
    // Finding the script tag shows that the page's real content is served, not just a matching
    // name.
    EXPECT_NE(found->bytes.find("<script src=\"shared.js\"></script>"), std::string::npos) << page;
  }
  // Near misses of a real name: a leading slash, a parent path, a cut extension and other letter
  // case. Names are compared whole, with no path handling.
  for (const char* other : {"", "/panel.html", "../panel.html", "panel.htm", "PANEL.HTML"}) {
    EXPECT_FALSE(documents.find(other)) << other;
  }
}

}  // namespace
}  // namespace app::bindings
