/*
 * Checks the id parsers and rectangle functions by direct calls, and the behaviour of the panel,
 * tray icons, menus and notifications by sending events through EventHandlers. Fakes stand behind
 * the handlers and note what reaches them in journals and lists, which the tests mostly compare
 * whole, so order and repeats count as well as content. Time moves only when a test sets the
 * manual clock. Reading the sent commands empties their queue, so each reading covers what came
 * since the one before.
 */
#include "app/loop/tray_events.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/loop/event_handlers.h"
#include "app/loop/testing/fakes.h"
#include "base/testing/manual_clock.h"

namespace app::loop {
namespace {

namespace cmd = controller::command;
using Journal = std::vector<std::string>;
using TrayActivity = app_event::TrayActivity;
using Rect = ::marquen::norla::virtualdesktop::v1::Rectangle;
namespace tr = desktop::session::tray_request;
using Sent = std::pair<std::string, desktop::session::TrayRequest>;

TEST(SessionTrayIds, ParseFromTheEnd) {
  EXPECT_EQ(parse_session_tray_id("session-tray:m1:7"), (SessionTrayId{"m1", 7}));
  EXPECT_EQ(parse_session_tray_id("session-tray:m1:+7"), (SessionTrayId{"m1", 7}));
  // The split is at the last colon, so a machine id may hold colons itself: "a:b" survives whole.
  // The number is the largest an unsigned 64-bit icon id can take.
  EXPECT_EQ(parse_session_tray_id("session-tray:a:b:18446744073709551615"),
            (SessionTrayId{"a:b", 18446744073709551615u}));
  // One sign at most, then digits to the very end: a second sign, a trailing space or an empty
  // number fails. 18446744073709551616 is one past the limit and must be refused, not wrapped to
  // 0. "session-tray:7" has no separate machine part, and the prefix is case-sensitive.
  for (std::string_view bad : {"session-tray:m1:-7", "session-tray:m1:", "session-tray:m1:+", "session-tray:m1:++7",
                               "session-tray:m1:+-7", "session-tray:m1:7 ", "session-tray:m1:18446744073709551616",
                               "session-tray:7", "Session-tray:m1:7", "tray"}) {
    EXPECT_FALSE(parse_session_tray_id(bad)) << bad;
  }
  EXPECT_EQ(parse_session_tray_menu_id("session-tray-menu:m1:7:-3"), (SessionTrayMenuId{"m1", 7, -3}));
  EXPECT_EQ(parse_session_tray_menu_id("session-tray-menu:m1:+7:+3"), (SessionTrayMenuId{"m1", 7, 3}));
  // 2147483648 is one above the signed 32-bit maximum. The minus sign is refused only for the icon
  // id, which is unsigned; the item id may be negative. "session-tray-menu:7:3" has its two
  // numbers but no machine id before them.
  for (std::string_view bad : {"session-tray-menu:m1:7:2147483648", "session-tray-menu:m1:-7:3",
                               "session-tray-menu:m1:7:", "session-tray-menu:7:3", "session-tray-menu:m1:7:+-3"}) {
    EXPECT_FALSE(parse_session_tray_menu_id(bad)) << bad;
  }
}

// The button state keeps its default, which the handlers take as a finished click; a test that
// wants a press sets the state itself. The default id "main" does not parse as a session id, so
// such a click belongs to the program's icon.
TrayActivity click(double x, double y, double icon_x, double icon_y, std::uint32_t w, std::uint32_t h,
                   TrayActivity::Button button = TrayActivity::Button::left, std::string id = "main") {
  TrayActivity e;
  e.button = button;
  e.x = x;
  e.y = y;
  e.icon_x = icon_x;
  e.icon_y = icon_y;
  e.icon_width = w;
  e.icon_height = h;
  e.icon_id = std::move(id);
  return e;
}

TEST(TrayAnchor, TheIconRectangleWhenItHoldsTheClickElseThePoint) {
  EXPECT_EQ(tray_anchor_rect(click(124, 10, 100, 0, 24, 24)), (Anchor{100, 0, 124, 24}));  // right edge
  // One past the right edge, 100 + 24 = 124, so the rectangle shrinks to the point at the click.
  EXPECT_EQ(tray_anchor_rect(click(125, 10, 100, 0, 24, 24)), (Anchor{125, 10, 126, 11}));
  // A width of 0 gives the icon no area, so its position is not used even though the height is
  // known.
  EXPECT_EQ(tray_anchor_rect(click(110, 10, 100, 0, 0, 24)), (Anchor{110, 10, 111, 11}));
  // The icon's left edge 99.6 rounds to 100 before the width is added, giving 100 + 24 = 124 on
  // the right.
  EXPECT_EQ(tray_anchor_rect(click(110.5, 9.4, 99.6, 0, 24, 24)), (Anchor{100, 0, 124, 24}));
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  // The far edges saturate too: max + 1 stays at max, so this rectangle has no width, while min +
  // 1 still fits.
  EXPECT_EQ(tray_anchor_rect(click(1e12, -1e12, 0, 0, 0, 0)), (Anchor{max, min, max, min + 1}));
  EXPECT_EQ(tray_anchor_rect(click(std::nan(""), 5, 0, 0, 0, 0)), (Anchor{0, 5, 1, 6}));
}

TEST(TrayAnchor, SessionIconsInTheSessionsCoordinates) {
  // The leftmost edge, -1920, belongs to one monitor and the topmost, -200, to the other, and the
  // primary is second in the list. Taking the origin or the scale from the first entry, or the
  // origin from the primary alone, would give other numbers.
  std::vector<platform::window::Monitor> monitors(2);
  monitors[0].bounds = {-1920, 0, 1920, 1080};
  monitors[1].bounds = {0, -200, 2560, 1440};
  monitors[1].primary = true;
  monitors[1].scale = 1.5;
  auto r = session_tray_rect(click(0, 0, 100, 0, 24, 24), monitors);
  // (100 + 1920) / 1.5 = 1346.67, (0 + 200) / 1.5 = 133.33, 24 / 1.5 = 16.
  EXPECT_EQ(r, (Rect{1347, 133, 16, 16}));
  // With no monitors the origin is 0,0 and the scale 1, and an icon without a size still gets a 1
  // by 1 rectangle.
  EXPECT_EQ(session_tray_rect(click(0, 0, 10, 10, 0, 0), {}), (Rect{10, 10, 1, 1}));
}

// Each test starts with the real handlers over fakes, a hidden panel whose window id is 1, and one
// session machine, "m1", with two icons.
struct TrayFixture : ::testing::Test {
  TrayFixture() {
    auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
    command_rx.emplace(std::move(rx));
    handlers.emplace(ShellBindings{opener, shell, sessions, notifications, clock}, std::move(tx), std::nullopt,
                     [](const StartupHandshake&) -> base::Result<void, std::string> { return {}; }, false);
    handlers->panel().set_panel(std::make_unique<testing::FakePageWindow>(1, &panel_journal, nullptr));
    // The icons have opposite flags: a right click on 7 leads to a menu request, while 8 has no
    // menu to open and a left click on it stays a click.
    sessions.icons["m1"][7] = SessionTrayIcon{true, false};
    sessions.icons["m1"][8] = SessionTrayIcon{false, true};
    // The key of m1's current run; notification events are matched against it.
    sessions.keys["m1"] = controller::SessionKey{1, 2, 3};
  }

  // Handling is synchronous, so the effects can be checked as soon as this returns. Events that
  // change nothing must also be reported as handled.
  void send(AppEvent e) { EXPECT_TRUE(handlers->handle(fake_loop.loop(), e)); }
  // Takes everything waiting in the queue and leaves it empty. A command of another kind becomes
  // "other", so an unexpected one fails the comparison instead of passing unseen.
  std::vector<std::string> commands_sent() {
    std::vector<std::string> out;
    while (auto c = command_rx->try_recv()) {
      out.push_back(std::holds_alternative<cmd::Refresh>(*c)       ? "Refresh"
                    : std::holds_alternative<cmd::CheckUpdate>(*c) ? "CheckUpdate"
                    : std::holds_alternative<cmd::Quit>(*c)        ? "Quit"
                                                                   : "other");
    }
    return out;
  }
  // Dereferences the panel, so it may be called only while one exists. Where the panel may be
  // gone, tests look at handlers->panel().panel() for null first.
  testing::FakePageWindow& panel() { return *static_cast<testing::FakePageWindow*>(handlers->panel().panel()); }

  testing::FakeLoop fake_loop;
  testing::FakePageWindowOpener opener;
  testing::FakeShell shell;
  testing::FakeSessions sessions;
  testing::FakeNotifications notifications;
  base::testing::ManualClock clock;
  std::optional<base::Receiver<controller::ControllerCommand>> command_rx;
  Journal panel_journal;
  // Declared last so that it is destroyed first: the handlers work on the fakes and the clock
  // above, and the panel they own writes to panel_journal.
  std::optional<EventHandlers> handlers;
};

TEST_F(TrayFixture, AClickOnTheProgramsIconTogglesThePanelButNotRightAfterAHide) {
  send(click(110, 10, 100, 0, 24, 24));
  EXPECT_EQ(panel_journal, (Journal{"reveal 100,0,124,24"}));
  EXPECT_EQ(commands_sent(), (Journal{"Refresh"}));
  // The click that deactivated the panel arrives within 400 ms of its hide.
  send(app_event::WindowDeactivated{panel().native_handle()});
  // 300 ms after the hide the click is ignored; otherwise the very click that took the activation
  // away would open the panel again.
  clock.set_now(clock.now() + std::chrono::milliseconds(300));
  send(click(110, 10, 100, 0, 24, 24));
  EXPECT_EQ(panel_journal, (Journal{"reveal 100,0,124,24", "hide"}));
  // Now exactly 400 ms have passed since the hide, and the click counts again: the limit itself
  // lies outside the ignored span.
  clock.set_now(clock.now() + std::chrono::milliseconds(100));
  send(click(110, 10, 100, 0, 0, 24));
  EXPECT_EQ(panel_journal, (Journal{"reveal 100,0,124,24", "hide", "reveal 110,10,111,11"}));
  // A visible panel hides at any time; other buttons and presses do nothing.
  send(click(110, 10, 100, 0, 24, 24));
  auto press = click(110, 10, 100, 0, 24, 24);
  // If a press acted as well as the release, one physical click would toggle the panel twice.
  press.state = TrayActivity::ButtonState::down;
  send(press);
  send(click(110, 10, 100, 0, 24, 24, TrayActivity::Button::right));
  EXPECT_EQ(panel_journal.size(), 4u);
  EXPECT_EQ(panel_journal.back(), "hide");
}

TEST_F(TrayFixture, SessionIconsGetClicksAndMenuRequests) {
  send(click(0, 0, 100, 0, 24, 24, TrayActivity::Button::left, "session-tray:m1:7"));
  send(click(0, 0, 100, 0, 24, 24, TrayActivity::Button::right, "session-tray:m1:+7"));
  send(click(0, 0, 100, 0, 24, 24, TrayActivity::Button::left, "session-tray:m1:8"));  // no menu to open
  send(click(0, 0, 100, 0, 24, 24, TrayActivity::Button::middle, "session-tray:m1:8"));
  send(click(0, 0, 100, 0, 24, 24, TrayActivity::Button::left, "session-tray:m1:9"));  // no such icon
  send(click(0, 0, 100, 0, 24, 24, TrayActivity::Button::left, "session-tray:m2:7"));  // no such machine
  // Six clicks, four requests: those for an unknown icon or machine are dropped, and the check on
  // panel_journal below shows that they do not fall back to the program's icon.
  ASSERT_EQ(sessions.requests.size(), 4u);
  const Rect at{100, 0, 24, 24};
  // The last number tells the buttons apart: 1 for left, 2 for middle.
  EXPECT_EQ(sessions.requests[0], (Sent{"m1", tr::Click{7, at, 1}}));
  EXPECT_EQ(sessions.requests[1], (Sent{"m1", tr::ReadMenu{7}}));
  EXPECT_EQ(sessions.requests[2], (Sent{"m1", tr::Click{8, at, 1}}));
  EXPECT_EQ(sessions.requests[3], (Sent{"m1", tr::Click{8, at, 2}}));
  EXPECT_EQ(sessions.open_menu, (std::pair<std::string, std::uint64_t>{"m1", 7}));
  EXPECT_TRUE(panel_journal.empty());
  // Not a session id: the program's icon.
  send(click(110, 10, 100, 0, 24, 24, TrayActivity::Button::left, "session-tray:m1:-7"));
  EXPECT_EQ(panel_journal, (Journal{"reveal 100,0,124,24"}));
}

TEST_F(TrayFixture, MenuItems) {
  // A chosen menu item carries no position, so a reveal from the menu takes its anchor from the
  // shell.
  shell.tray_rect = Anchor{1, 2, 3, 4};
  send(app_event::MenuChosen{"session-tray-menu:m1:7:-3"});
  send(app_event::MenuChosen{"session-tray-menu:m2:7:-3"});
  EXPECT_EQ(sessions.requests, (std::vector<Sent>{{"m1", tr::Choose{7, -3}}}));
  send(app_event::MenuChosen{"check-update"});
  EXPECT_EQ(commands_sent(), (Journal{"CheckUpdate", "Refresh"}));
  send(app_event::MenuChosen{"open"});
  send(app_event::MenuChosen{"Open"});
  // Three items were chosen since the session ones, yet only two reveals are expected, both at the
  // shell's rectangle.
  EXPECT_EQ(panel_journal, (Journal{"reveal 1,2,3,4", "reveal 1,2,3,4"}));
  EXPECT_FALSE(fake_loop.loop().exiting());
  send(app_event::MenuChosen{"quit"});
  EXPECT_EQ(commands_sent(), (Journal{"Refresh", "Quit"}));
  EXPECT_TRUE(fake_loop.loop().exiting());
}

TEST_F(TrayFixture, APanelClosedFromOutsideIsMadeAgainAtTheNextReveal) {
  send(click(110, 10, 100, 0, 24, 24));
  send(app_event::PageWindowClosed{1});
  EXPECT_EQ(handlers->panel().panel(), nullptr);
  EXPECT_EQ(shell.refreshes, 1);  // the island may need making again
  // The tray's click, the menu's "open" and ShowPanel each bring a panel back.
  clock.set_now(clock.now() + std::chrono::seconds(1));
  send(click(110, 10, 100, 0, 24, 24));
  ASSERT_NE(handlers->panel().panel(), nullptr);
  // The new panel has a window id of its own, and both its journal and its later events are found
  // by it.
  auto id = handlers->panel().panel()->window_id();
  EXPECT_EQ(opener.opened, std::vector<PageKind>{PageKind::panel()});
  EXPECT_EQ(shell.refreshes, 2);  // the new page gets the state
  // Shown at once, not hidden until its page is ready; its "ready" shows
  // nothing more.
  EXPECT_EQ(opener.windows[id].journal, (Journal{"reveal 100,0,124,24"}));
  EXPECT_TRUE(panel().is_visible());
  send(app_event::PageMessage{id, R"({"type":"ready"})"});
  EXPECT_EQ(opener.windows[id].journal, (Journal{"reveal 100,0,124,24", "ready"}));
  send(app_event::PageWindowClosed{handlers->panel().panel()->window_id()});
  send(app_event::MenuChosen{"open"});
  EXPECT_NE(handlers->panel().panel(), nullptr);
  send(app_event::PageWindowClosed{handlers->panel().panel()->window_id()});
  send(app_event::ShowPanel{});
  EXPECT_NE(handlers->panel().panel(), nullptr);
  // One opening for each of the three ways back: the click, "open" and ShowPanel.
  EXPECT_EQ(opener.opened.size(), 3u);
  // A close of a window that is none of ours changes nothing.
  send(app_event::PageWindowClosed{4242});
  EXPECT_NE(handlers->panel().panel(), nullptr);
}

TEST_F(TrayFixture, APanelOnScreenWhenItsBrowserEndsIsShownAgainAtOnce) {
  send(click(110, 10, 100, 0, 24, 24));
  // Throws away the first reveal's "Refresh", so that the check below counts only the one for the
  // replacement.
  commands_sent();
  send(app_event::PageWindowClosed{1, true, true});
  ASSERT_NE(handlers->panel().panel(), nullptr);
  auto id = handlers->panel().panel()->window_id();
  EXPECT_EQ(opener.opened, std::vector<PageKind>{PageKind::panel()});
  // There was no click to place this reveal, so it carries no rectangle.
  EXPECT_EQ(opener.windows[id].journal, (Journal{"reveal"}));
  EXPECT_EQ(commands_sent(), (Journal{"Refresh"}));
  // Hidden when its browser ended, it waits for the next reveal.
  send(app_event::PageWindowClosed{id, true, false});
  EXPECT_EQ(handlers->panel().panel(), nullptr);
  EXPECT_EQ(opener.opened.size(), 1u);
  send(app_event::MenuChosen{"open"});
  ASSERT_NE(handlers->panel().panel(), nullptr);
  EXPECT_EQ(opener.opened.size(), 2u);
}

TEST_F(TrayFixture, WithoutATrayThePanelIsAnOrdinaryWindowThatStays) {
  send(app_event::TrayShown{false});
  send(click(110, 10, 100, 0, 24, 24));
  // Becoming an ordinary window comes before the reveal, so the panel is never first shown as a
  // popup.
  EXPECT_EQ(panel_journal, (Journal{"ordinary", "reveal 100,0,124,24"}));
  // The activation leaving it does not hide it: nothing could bring it back.
  send(app_event::WindowDeactivated{panel().native_handle()});
  EXPECT_TRUE(panel().is_visible());
  // Closed from outside, a hidden one takes its place, with its task-bar
  // button.
  send(app_event::PageWindowClosed{1});
  ASSERT_NE(handlers->panel().panel(), nullptr);
  auto id = handlers->panel().panel()->window_id();
  EXPECT_EQ(opener.windows[id].journal, (Journal{"ordinary"}));
  EXPECT_FALSE(panel().is_visible());

  // A tray that comes makes it the icon's popup again.
  send(app_event::TrayShown{true});
  EXPECT_EQ(opener.windows[id].journal, (Journal{"ordinary", "floating"}));
  // The same steps as above now end the opposite way: deactivation hides the panel, and a close
  // leaves none in its place.
  send(click(110, 10, 100, 0, 24, 24));
  send(app_event::WindowDeactivated{panel().native_handle()});
  EXPECT_FALSE(panel().is_visible());
  send(app_event::PageWindowClosed{id});
  EXPECT_EQ(handlers->panel().panel(), nullptr);
}

TEST_F(TrayFixture, WithoutATrayAtStartThePanelIsShownOnceReady) {
  for (bool tray : {false, true}) {
    Journal journal;
    auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
    command_rx.emplace(std::move(rx));
    // Replaces the fixture's handlers and command queue, because the tray's state has to be known
    // before a panel is set.
    handlers.emplace(ShellBindings{opener, shell, sessions, notifications, clock}, std::move(tx), std::nullopt,
                     [](const StartupHandshake&) -> base::Result<void, std::string> { return {}; }, false);
    // As the first pass does: the tray's state, then the panel.
    handlers->panel().set_tray_shown(tray);
    handlers->panel().set_panel(std::make_unique<testing::FakePageWindow>(1, &journal, nullptr));
    send(app_event::PageMessage{1, R"({"type":"ready"})"});
    // Without a tray the first "ready" also reveals the panel, as there is no icon to click; with
    // one it stays hidden.
    EXPECT_EQ(journal, tray ? Journal{"ready"} : (Journal{"ordinary", "ready", "reveal"})) << tray;
    // A tray that goes later leaves a hidden panel to its task-bar button.
    if (tray) {
      send(app_event::TrayShown{false});
      EXPECT_EQ(journal, (Journal{"ready", "ordinary"}));
    }
  }
}

TEST_F(TrayFixture, AQuitRequestTellsTheControllerOnceAndEndsTheLoop) {
  // The termination signals and the installer's maintenance request in main.cc arrive as this same
  // event.
  send(app_event::QuitRequested{});
  EXPECT_EQ(commands_sent(), (Journal{"Quit"}));
  EXPECT_TRUE(fake_loop.loop().exiting());
}

TEST_F(TrayFixture, ShowHideAndDeactivation) {
  // A panel that could not be made: the reveal waits for its first "ready".
  handlers->panel().set_panel(nullptr);
  // Every attempt to open a window now fails, so ShowPanel can only leave a reveal pending.
  opener.refusal = "no browser";
  send(app_event::ShowPanel{});
  EXPECT_TRUE(handlers->panel().reveal_when_ready());
  // Nothing was shown, so no "Refresh" goes out yet.
  EXPECT_TRUE(commands_sent().empty());
  handlers->panel().set_panel(std::make_unique<testing::FakePageWindow>(1, &panel_journal, nullptr));
  send(app_event::PageMessage{1, R"({"type":"ready"})"});
  send(app_event::PageMessage{1, R"({"type":"ready"})"});
  EXPECT_EQ(panel_journal, (Journal{"ready", "reveal", "ready"}));  // revealed exactly once
  send(app_event::WindowDeactivated{4242});  // another window
  send(app_event::HidePanel{});
  send(app_event::HidePanel{});
  // A single "hide": the deactivation named a handle that is not the panel's, and the second
  // HidePanel found it hidden already.
  EXPECT_EQ(panel_journal, (Journal{"ready", "reveal", "ready", "hide"}));
}

TEST_F(TrayFixture, NotificationEventsOfAnEarlierRunAreDropped) {
  // Equal to the key the fixture gives m1, while the other stands for a run that is over.
  controller::SessionKey current{1, 2, 3};
  controller::SessionKey stale{9};
  send(app_event::NotificationSourceOpened{"m1", "s1", "w1", {}, stale});
  send(app_event::NotificationSourceOpened{"m1", "s1", "w1", {}, current});
  send(app_event::NotificationPosted{"m1", stale, std::make_unique<controller::notes::Notification>()});
  send(app_event::NotificationPosted{"m1", current, std::make_unique<controller::notes::Notification>()});
  send(app_event::NotificationWithdrawn{"m1", current, 5});
  // The key is looked up by machine: m2 has none, so m1's valid key does not help here.
  send(app_event::NotificationWithdrawn{"m2", current, 5});
  send(app_event::NotificationSourceClosed{"m1", stale});
  send(app_event::NotificationSourceClosed{"m1", current});
  // Of eight events four get through, one of each kind.
  EXPECT_EQ(notifications.journal, (Journal{"create m1 s1 w1", "post m1", "take m1 5", "remove m1"}));

  send(app_event::NativeNotification{platform::notifications::ActionInvoked{3, "default"}});
  // A native event alone does not bring up the panel; that happens only when the notification
  // service asks for it, as the fake does from here on.
  EXPECT_TRUE(panel_journal.empty());
  notifications.reveal_on_native = true;
  send(app_event::NativeNotification{platform::notifications::ActionInvoked{3, "default"}});
  EXPECT_EQ(panel_journal, (Journal{"reveal"}));
  EXPECT_EQ(notifications.journal.back(), "native 1 1001");
}

}  // namespace
}  // namespace app::loop
