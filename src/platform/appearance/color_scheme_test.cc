/*
 * Checks the mapping of the portal's numbers, then runs a real watcher on a private bus against a
 * dbusmock portal. The watcher is started once without a portal, then again with a mock whose
 * `Read` answers 2. Signals emitted through the mock reach the watcher's thread, which records
 * them in `Changes`, while the test thread waits on its condition variable.
 */
#include "platform/appearance/color_scheme.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dbus_testing/private_bus.h"

namespace platform::appearance {
namespace {

using namespace std::chrono_literals;

TEST(ColorScheme, PortalValues) {
  EXPECT_EQ(color_scheme_of(0), ColorScheme::no_preference);
  EXPECT_EQ(color_scheme_of(1), ColorScheme::dark);
  EXPECT_EQ(color_scheme_of(2), ColorScheme::light);
  EXPECT_EQ(color_scheme_of(3), ColorScheme::no_preference);
}

struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ColorScheme> seen;
  // The returned function points at this object, so it must outlive the watcher; the test declares
  // it first for that reason.
  ColorSchemeWatcher::OnChange sink() {
    return [this](ColorScheme scheme) {
      std::lock_guard lock(mu);
      seen.push_back(scheme);
      cv.notify_all();
    };
  }
  // `n` is the total seen since the start, not the number of new changes; false means ten seconds
  // passed without reaching it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
};

TEST(ColorScheme, AskedOnceThenFollowedThroughTheChangeSignal) {
  platform::dbus_testing::PrivateBus bus;
  {
    // No portal: no preference, and nothing waits for it.
    auto start = std::chrono::steady_clock::now();
    auto none = ColorSchemeWatcher::start();
    EXPECT_EQ(none->scheme(), ColorScheme::no_preference);
    // Far below a usual bus timeout, so a start that waited for an answer would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.portal.Desktop",
                     "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"},
                    "org.freedesktop.portal.Desktop");
  auto connection = sdbus::createSessionBusConnection();
  auto mock = sdbus::createProxy(*connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop");
  // As the portal answers: the value wrapped in one more variant.
  mock->callMethod("AddMethod")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.portal.Settings"), std::string("Read"), std::string("ss"),
                     std::string("v"), std::string("ret = dbus.UInt32(2, variant_level=2)"));

  Changes changes;
  auto watcher = ColorSchemeWatcher::start(changes.sink());
  ASSERT_TRUE(changes.wait_for(1));
  // The watcher stores the scheme before it calls the sink, so once the sink has run the getter
  // must agree.
  EXPECT_EQ(watcher->scheme(), ColorScheme::light);

  auto emit = [&](const char* ns, const char* key, std::uint32_t value) {
    std::vector<sdbus::Variant> args{sdbus::Variant(std::string(ns)), sdbus::Variant(std::string(key)),
                                     sdbus::Variant(sdbus::Variant(value))};
    mock->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.freedesktop.portal.Settings"), std::string("SettingChanged"),
                       std::string("ssv"), args);
  };
  emit("org.freedesktop.appearance", "accent-color", 1);  // another setting: nothing
  emit("org.freedesktop.appearance", "color-scheme", 2);  // unchanged: nothing
  emit("org.freedesktop.appearance", "color-scheme", 1);
  // The change to dark also marks the end of the two signals before it: they were sent earlier on
  // the same connection, so a report wrongly made for either would already be in `seen`.
  ASSERT_TRUE(changes.wait_for(2));
  EXPECT_EQ(watcher->scheme(), ColorScheme::dark);
  // Declared after the watcher and so released before the watcher is destroyed; a sink call still
  // waiting for the mutex can then finish.
  std::lock_guard lock(changes.mu);
  EXPECT_EQ(changes.seen, (std::vector<ColorScheme>{ColorScheme::light, ColorScheme::dark}));
}

}  // namespace
}  // namespace platform::appearance
