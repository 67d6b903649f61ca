/*
 * Plays the desktop's half of the tray protocol over D-Bus, so that a test can see a program
 * register its icon and then use its menu. A mock service records the calls the program makes, and
 * a bus name read back from that record is the key for the menu calls. Menu proxies are made anew
 * for each call, while the connection and the watcher's proxy last as long as the object.
 */
#include "platform/dbus_testing/tray_watcher.h"

#include <thread>

namespace platform::dbus_testing {

namespace {

using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The menu's path is the item's own choice, so it is read from the item's `Menu` property first.
// The proxy borrows `connection`, which must outlive it.
std::unique_ptr<sdbus::IProxy> menu_of(sdbus::IConnection& connection, const std::string& name) {
  auto item = sdbus::createProxy(connection, name, "/StatusNotifierItem");
  sdbus::ObjectPath path = item->getProperty("Menu").onInterface("org.kde.StatusNotifierItem");
  return sdbus::createProxy(connection, name, path);
}

}  // namespace

TrayWatcher::TrayWatcher(PrivateBus& bus) : bus_(bus) {
  // Returns only once the name is owned, so the first `GetCalls` finds a service to answer it.
  pid_ = bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "-t", NORLA_WATCHER_TEMPLATE}, kWatcher);
  connection_ = sdbus::createSessionBusConnection();
  watcher_ = sdbus::createProxy(*connection_, kWatcher, "/StatusNotifierWatcher");
}

TrayWatcher::~TrayWatcher() {
  // The proxy uses the connection by reference, so it goes first.
  watcher_.reset();
  connection_.reset();
  bus_.stop_service(pid_);
}

std::vector<std::string> TrayWatcher::registrations() {
  std::vector<Call> calls;
  watcher_->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
  std::vector<std::string> names;
  // Takes the first argument of every recorded call, whatever its method, so each call must carry
  // a string there.
  for (const auto& c : calls) names.push_back(c.get<2>()[0].get<std::string>());
  return names;
}

std::string TrayWatcher::wait_for_registration(std::chrono::milliseconds limit, const std::function<bool()>& alive) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    // Asked before `alive`, so a program that registered and then ended is still found.
    if (auto names = registrations(); !names.empty()) return names.front();
    if (!alive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

MenuLayout TrayWatcher::menu_layout(const std::string& name, std::chrono::milliseconds limit) {
  auto menu = menu_of(*connection_, name);
  MenuLayout layout;
  // The icon is registered before its menu is set.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::uint32_t revision = 0;
    // From the root (id 0), at unlimited depth (-1), with all properties (an empty list).
    menu->callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    if (!layout.get<2>().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return layout;
}

void TrayWatcher::about_to_show(const std::string& name) {
  bool update = false;
  menu_of(*connection_, name)
      ->callMethod("AboutToShow")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(std::int32_t{0})
      .storeResultsTo(update);
}

bool TrayWatcher::choose(const std::string& name, std::string_view label) {
  // The ids come from the layout: nothing relies on the program's numbering.
  MenuLayout layout = menu_layout(name, std::chrono::seconds(10));
  for (const auto& child : layout.get<2>()) {
    const auto& l = child.get<MenuLayout>();
    auto it = l.get<1>().find("label");
    // Entries without a label, such as separators, are passed over; submenus are not searched.
    if (it == l.get<1>().end() || it->second.get<std::string>() != label) continue;
    menu_of(*connection_, name)
        ->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(l.get<0>(), std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
    return true;
  }
  return false;
}

}  // namespace platform::dbus_testing
