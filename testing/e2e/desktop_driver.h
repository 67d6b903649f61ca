#pragma once

// Test-only: driving the whole client from outside, as a person at the test
// display would: windows found by their titles, XTest clicks and keys
// through xdotool, the screen's pixels read back, and the desktop's session
// bus with a tray watcher, a keyring and a notification daemon on it.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus_testing/private_bus.h"
#include "testing/agent/image_codecs.h"

namespace norla_testing::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// KEY=VALUE lines, as the stand-ins print them.
inline std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The first visible window with exactly this title; empty when there is none.
inline std::string visible_window_named(const std::string& title) {
  std::istringstream ids(run("xdotool search --onlyvisible --name . 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    if (run("xdotool getwindowname " + id + " 2>/dev/null") == title + "\n") return id;
  }
  return {};
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the window's inside is on the screen.
inline Rect placement(const std::string& window) {
  std::string info = run("xwininfo -id " + window);
  auto field = [&](const std::string& name) {
    auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

inline void click(const std::string& window, int x, int y) {
  run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click 1 2>&1");
}

inline void activate(const std::string& window) { run("xdotool windowactivate --sync " + window + " 2>&1"); }

// The screen's pixels in `r` as R, G, B bytes, rows top to bottom.
inline std::string screen_rgb(const Rect& r) {
  return run("import -window root -crop " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
             std::to_string(r.x) + "+" + std::to_string(r.y) + " -depth 8 rgb:- 2>/dev/null");
}

inline void keep_screenshot(const std::string& path) {
  EXPECT_EQ(std::system(("import -window root " + path).c_str()), 0);
}

// A pixel in the panel's accent blue (the primary buttons, the account mark,
// a finished transfer's bar).
inline bool accent_at(const std::string& window, int x, int y) {
  Rect w = placement(window);
  std::string px = screen_rgb({w.x + x, w.y + y, 1, 1});
  if (px.size() != 3) return false;
  auto r = static_cast<unsigned char>(px[0]), g = static_cast<unsigned char>(px[1]),
       b = static_cast<unsigned char>(px[2]);
  return b > 200 && r < 80 && g > 80 && g < 130;
}

// The first visible window with this title within `limit`; empty when none.
inline std::string wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
  std::string w;
  eventually([&] { return !(w = visible_window_named(title)).empty(); }, limit);
  return w;
}

// Whether the panel shows the account mark at its top right: signed in.
inline bool signed_in(const std::string& panel) { return accent_at(panel, 350, 21); }

// Launches from a machine's page in the panel what its search finds first
// for `query`.
inline void launch_from_panel(const std::string& panel, const std::string& query) {
  click(panel, 150, 103);
  run("xdotool key ctrl+a BackSpace type --delay 40 '" + query + "'");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run("xdotool key Return");
}

// Pixels of `rgb` (R, G, B) that differ from `rgba` (R, G, B, A) by more than
// a rounding step in any channel.
inline std::size_t differing_pixels(const std::string& rgb, const norla::testing::agent::RgbaImage& rgba) {
  std::size_t n = 0;
  for (std::size_t i = 0; i * 3 + 2 < rgb.size() && i * 4 + 2 < rgba.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(static_cast<unsigned char>(rgb[i * 3 + c])) - int(rgba.pixels[i * 4 + c])) > 2) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// Whether the inside of `window` shows `picture` (its size), give or take
// `slack` pixels.
inline bool shows(const std::string& window, const norla::testing::agent::RgbaImage& picture,
                  std::size_t slack = 10) {
  Rect w = placement(window);
  if (w.width != static_cast<int>(picture.width) || w.height != static_cast<int>(picture.height)) return false;
  return differing_pixels(screen_rgb(w), picture) < slack;
}

// The desktop's session bus: a tray watcher that takes registrations, a
// keyring, and a notification daemon that records its calls.
class DesktopBus {
 public:
  using Properties = std::map<std::string, sdbus::Variant>;
  using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
  using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;

  DesktopBus() {
    bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher",
                       "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
                      "org.kde.StatusNotifierWatcher");
    bus.start_service({"/bin/sh", "-c",
                       "echo e2e-login | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                      "org.freedesktop.secrets");
    bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                      "org.freedesktop.Notifications");
    connection = sdbus::createSessionBusConnection();
    notifications = sdbus::createProxy(*connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    watcher = sdbus::createProxy(*connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
    watcher->callMethod("AddMethod")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.kde.StatusNotifierWatcher"), std::string("RegisterStatusNotifierItem"),
                       std::string("s"), std::string(""), std::string(""));
  }

  const std::string& address() const { return bus.address(); }

  // The tray items registered so far, in order.
  std::vector<std::string> tray_items() {
    std::vector<Call> calls;
    watcher->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.get<2>()[0].get<std::string>());
    return out;
  }
  // The menu of a registered tray item.
  std::unique_ptr<sdbus::IProxy> tray_menu(const std::string& item) {
    auto proxy = sdbus::createProxy(*connection, item, "/StatusNotifierItem");
    sdbus::ObjectPath path = proxy->getProperty("Menu").onInterface("org.kde.StatusNotifierItem");
    return sdbus::createProxy(*connection, item, path);
  }
  // A primary click on a tray item at (x, y) of the screen.
  void click_tray(const std::string& item, std::int32_t x, std::int32_t y) {
    sdbus::createProxy(*connection, item, "/StatusNotifierItem")
        ->callMethod("Activate")
        .onInterface("org.kde.StatusNotifierItem")
        .withArguments(x, y);
  }
  // The id of the menu's item with this label, or -1.
  static std::int32_t menu_item(sdbus::IProxy& menu, const std::string& label) {
    std::uint32_t revision = 0;
    Layout layout;
    menu.callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    for (const auto& child : layout.get<2>()) {
      const auto& l = child.get<Layout>();
      auto it = l.get<1>().find("label");
      if (it != l.get<1>().end() && it->second.get<std::string>() == label) return l.get<0>();
    }
    return -1;
  }
  static void choose(sdbus::IProxy& menu, std::int32_t id) {
    menu.callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }
  // The notification daemon's calls so far of `method`.
  std::vector<Call> notification_calls(const std::string& method) {
    std::vector<Call> calls, out;
    notifications->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
    for (auto& c : calls) {
      if (c.get<1>() == method) out.push_back(std::move(c));
    }
    return out;
  }

  platform::dbus_testing::PrivateBus bus;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> watcher;
  std::unique_ptr<sdbus::IProxy> notifications;
};

// The client's panel, shown: a click on its tray icon when it is hidden.
// At a start the client may be showing it by itself (`opening`), and a click
// meanwhile would hide it again. Empty when it does not show.
inline std::string show_panel(DesktopBus& desktop, const std::string& tray, bool opening = false) {
  std::string panel;
  if (!eventually([&] { return !(panel = visible_window_named("Marquen Norla")).empty(); },
                  opening ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0))) {
    desktop.click_tray(tray, 1900, 1070);
  }
  if (!eventually([&] { return !(panel = visible_window_named("Marquen Norla")).empty(); },
                  std::chrono::milliseconds(15000))) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return panel;
}

}  // namespace norla_testing::e2e
