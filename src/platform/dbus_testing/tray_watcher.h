#pragma once

// Test-only: the desktop's side of the tray on a private bus: a mock
// StatusNotifierWatcher that records registrations, and the menu of a
// registered item read and chosen from as a desktop's tray does.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/dbus_testing/menu_layout.h"
#include "platform/dbus_testing/private_bus.h"

namespace platform::dbus_testing {

class TrayWatcher {
 public:
  // Starts the watcher on the bus; the bus outlives this.
  explicit TrayWatcher(PrivateBus& bus);
  // Takes the watcher off the bus, as a tray that ends.
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // The bus names of the items registered so far, in order.
  std::vector<std::string> registrations();
  // The first item's bus name, waiting while `alive` holds; empty when none
  // came within `limit`.
  std::string wait_for_registration(std::chrono::milliseconds limit, const std::function<bool()>& alive);
  // The item's menu once it has entries (empty after `limit`).
  MenuLayout menu_layout(const std::string& name, std::chrono::milliseconds limit);
  // Tells the item that its menu is about to be shown, as desktops do.
  void about_to_show(const std::string& name);
  // Clicks the top-level entry labelled `label`; false when there is none.
  bool choose(const std::string& name, std::string_view label);
  sdbus::IConnection& connection() { return *connection_; }

 private:
  PrivateBus& bus_;
  pid_t pid_ = -1;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> watcher_;
};

}  // namespace platform::dbus_testing
