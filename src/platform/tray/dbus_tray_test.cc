/*
 * Plays the desktop's side against a tray icon on a private bus. With a mock watcher the test
 * takes the bus name the icon registered, reaches the item and its menu through it, and sends
 * clicks as a desktop would. The other tests run without a watcher, and with one that appears and
 * leaves twice. Events are checked by their position in the recorder, so one that should have been
 * ignored would push the later ones out of place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>

#include "base/testing/log_capture.h"
#include "platform/dbus_testing/event_recorder.h"
#include "platform/dbus_testing/menu_layout.h"
#include "platform/dbus_testing/private_bus.h"
#include "platform/dbus_testing/tray_watcher.h"
#include "platform/tray/tray.h"

namespace platform::tray {
namespace {

using Properties = dbus_testing::MenuProperties;
using Layout = dbus_testing::MenuLayout;
using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;

using Events = dbus_testing::EventRecorder<Event>;


// Given children, the entry becomes a submenu, and clicks on it are not reported.
MenuItem entry(std::int32_t id, std::string label, std::vector<MenuItem> children = {}) {
  MenuItem m;
  m.id = id;
  m.label = std::move(label);
  m.children = std::move(children);
  return m;
}
// Has an id like other entries, which lets the test send a click to it.
MenuItem separator(std::int32_t id) {
  MenuItem m;
  m.id = id;
  m.separator = true;
  return m;
}

TEST(DbusTrayTest, RegistersServesMenuAndReportsClicks) {
  dbus_testing::PrivateBus bus;
  bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     "org.kde.StatusNotifierWatcher"},
                    "org.kde.StatusNotifierWatcher");
  auto connection = sdbus::createSessionBusConnection();
  auto watcher = sdbus::createProxy(*connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
  // The mock has no registration method until it is added here. This has to happen before the tray
  // is opened, as the tray registers while it is being constructed.
  watcher->callMethod("AddMethod")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.kde.StatusNotifierWatcher"), std::string("RegisterStatusNotifierItem"),
                     std::string("s"), std::string(""), std::string(""));

  Events events{MenuClicked{-1}};
  auto tray = open_session_tray("marquen-norla", "Marquen Norla", events.sink());
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE((*tray)->set_menu({entry(1, "打开 Marquen Norla"), entry(2, "检查更新…"), separator(3),
                                 entry(4, "更多", {entry(5, "关于")}), entry(6, "退出")}));
  ASSERT_TRUE((*tray)->set_tooltip("Marquen Norla"));

  std::vector<Call> calls;
  watcher->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
  // One registration only: setting the menu and the tooltip does not announce the item again.
  ASSERT_EQ(calls.size(), 1u);
  std::string name = calls[0].get<2>()[0].get<std::string>();
  // Compares only the start of the name, since the number at its end depends on how many icons
  // this process has opened before.
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u) << name;

  auto item = sdbus::createProxy(*connection, name, "/StatusNotifierItem");
  // The menu's path is taken from the item, the way a desktop finds it.
  sdbus::ObjectPath menu_path = item->getProperty("Menu").onInterface("org.kde.StatusNotifierItem");
  auto menu = sdbus::createProxy(*connection, name, menu_path);
  std::uint32_t revision = 0;
  Layout layout;
  menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, layout);
  // Parentheses enclose children and a dash is the separator. Depth -1 asked for the whole tree,
  // so the nested entry is included.
  EXPECT_EQ(dbus_testing::read_menu_layout(layout), "(打开 Marquen Norla,检查更新…,-,更多(关于),退出)");

  item->callMethod("Activate").onInterface("org.kde.StatusNotifierItem").withArguments(std::int32_t{120}, std::int32_t{840});
  // Registration during construction sets the presence flag without raising an event, so the click
  // is the first one, at index 0.
  auto a = events.wait_next(0);
  ASSERT_TRUE(std::holds_alternative<Activated>(a));
  EXPECT_EQ(std::get<Activated>(a).x, 120);
  EXPECT_EQ(std::get<Activated>(a).y, 840);
  EXPECT_EQ(std::get<Activated>(a).button, Button::primary);
  item->callMethod("SecondaryActivate").onInterface("org.kde.StatusNotifierItem").withArguments(std::int32_t{1}, std::int32_t{2});
  item->callMethod("ContextMenu").onInterface("org.kde.StatusNotifierItem").withArguments(std::int32_t{3}, std::int32_t{4});
  // Each call waits for its reply, so the events come in the order of the calls: the middle button
  // at index 1, the context menu at 2.
  EXPECT_EQ(std::get<Activated>(events.wait_next(1)).button, Button::middle);
  EXPECT_EQ(std::get<Activated>(events.wait_next(2)).button, Button::context);
  EXPECT_EQ(std::get<Activated>(events.wait_next(2)).x, 3);

  // A click on a separator or an unknown item is ignored; one on a nested item comes through.
  for (std::int32_t id : {3, 99, 5}) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }
  // Entry 5 was clicked last. Had the clicks on 3 or 99 come through, one of them would be at
  // index 3 instead.
  auto c = events.wait_next(3);
  ASSERT_TRUE(std::holds_alternative<MenuClicked>(c));
  EXPECT_EQ(std::get<MenuClicked>(c).id, 5);

  // Only the root's AboutToShow tells that the menu is opening.
  for (std::int32_t id : {5, 0}) {
    // Starts as true, so the check below shows that the answer was really received.
    bool update = true;
    menu->callMethod("AboutToShow").onInterface("com.canonical.dbusmenu").withArguments(id).storeResultsTo(update);
    EXPECT_FALSE(update);
  }
  EXPECT_TRUE(std::holds_alternative<MenuOpening>(events.wait_next(4)));
  {
    // The list is read directly here, so it needs the lock that the sink takes on the bus thread.
    // Five events are three from buttons, one menu click and one opening.
    std::lock_guard lock(events.mu);
    EXPECT_EQ(events.got.size(), 5u);
  }

  // A check item carries its toggle type and state.
  MenuItem on = entry(7, "自动启动");
  on.checkable = true;
  on.checked = true;
  MenuItem off = on;
  off.id = 8;
  off.checked = false;
  // Replaces the whole menu: the earlier entries are gone and only 7, 8 and 9 can be found.
  ASSERT_TRUE((*tray)->set_menu({on, off, entry(9, "plain")}));
  using Group = std::vector<sdbus::Struct<std::int32_t, std::map<std::string, sdbus::Variant>>>;
  Group group;
  menu->callMethod("GetGroupProperties")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(std::vector<std::int32_t>{7, 8, 9}, std::vector<std::string>{})
      .storeResultsTo(group);
  // Answers follow the order of the ids asked for, so group[0] is entry 7, which is checked, and
  // group[1] is entry 8, which is not.
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group[0].get<1>()["toggle-type"].get<std::string>(), "checkmark");
  EXPECT_EQ(group[0].get<1>()["toggle-state"].get<std::int32_t>(), 1);
  EXPECT_EQ(group[1].get<1>()["toggle-state"].get<std::int32_t>(), 0);
  EXPECT_EQ(group[2].get<1>().count("toggle-type"), 0u);
}

// A missing watcher is no failure: the tray opens, and the menu can be set because emitting a
// signal needs no receiver.
TEST(DbusTrayTest, RunsWithoutAWatcher) {
  dbus_testing::PrivateBus bus;
  base::testing::LogCapture log;
  auto tray = open_session_tray("marquen-norla", "Marquen Norla", [](Event) {});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE((*tray)->set_menu({entry(1, "退出")}));
  // A second icon meets the same missing watcher, so a count of 1 shows that the warning is not
  // repeated.
  auto second = open_session_tray("session-1", "会话", [](Event) {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(log.count("no tray on the desktop (no StatusNotifierWatcher); running without a tray icon"), 1u);
}

// After the test above: the process warns only once that there is no tray.
TEST(DbusTrayTest, FollowsAWatcherThatComesLaterAndGoes) {
  dbus_testing::PrivateBus bus;
  Events events{MenuClicked{-1}};
  auto tray = open_session_tray("marquen-norla", "Marquen Norla", events.sink());
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_FALSE((*tray)->shown());
  // The second round shows that the icon registers again with a new watcher after the first has
  // gone.
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Held in an optional so that the watcher can leave in the middle of a round while the bus
    // stays up.
    std::optional<dbus_testing::TrayWatcher> watcher(std::in_place, bus);
    auto appeared = std::chrono::steady_clock::now();
    // A round raises two events, coming and going: round 0 uses indexes 0 and 1, round 1 uses 2
    // and 3.
    auto in = events.wait_next(2 * round);
    ASSERT_TRUE(std::holds_alternative<TrayPresence>(in));
    EXPECT_TRUE(std::get<TrayPresence>(in).shown);
    // The icon has to follow the watcher's arrival promptly; the time runs from when the watcher
    // is up.
    EXPECT_LT(std::chrono::steady_clock::now() - appeared, std::chrono::seconds(1));
    EXPECT_TRUE((*tray)->shown());
    auto names = watcher->registrations();
    // Each round has a new watcher, which should have received exactly one registration.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u) << names[0];

    watcher.reset();
    auto out = events.wait_next(2 * round + 1);
    ASSERT_TRUE(std::holds_alternative<TrayPresence>(out));
    EXPECT_FALSE(std::get<TrayPresence>(out).shown);
    // Already false when the event arrives, because the flag changes before the sink is called.
    EXPECT_FALSE((*tray)->shown());
  }
}

}  // namespace
}  // namespace platform::tray
