/*
 * Shows and closes desktop notifications over the session bus and reports what becomes of them.
 * Calls are made on the caller's thread, while signals arrive on the connection's event loop
 * thread and go straight to the sink. The id that show returns ties the two together: close takes
 * it and both events carry it.
 */
#include <sdbus-c++/sdbus-c++.h>

#include <map>

#include "platform/notifications/notifications.h"

namespace platform::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

CloseReason reason_from(std::uint32_t r) {
  // 1 to 3 are cast as they are, so CloseReason must keep those numbers; 0, 4 or 9 become
  // undefined.
  if (r >= 1 && r <= 3) return static_cast<CloseReason>(r);
  return CloseReason::undefined;
}

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(std::string app_name, EventSink sink) : app_name_(std::move(app_name)), sink_(std::move(sink)) {
    connection_ = sdbus::createSessionBusConnection();
    proxy_ = sdbus::createProxy(*connection_, kService, kPath);
    proxy_->uponSignal("ActionInvoked").onInterface(kInterface).call([this](std::uint32_t id, std::string key) {
      sink_(ActionInvoked{id, std::move(key)});
    });
    proxy_->uponSignal("NotificationClosed").onInterface(kInterface).call([this](std::uint32_t id, std::uint32_t r) {
      sink_(Closed{id, reason_from(r)});
    });
    proxy_->finishRegistration();
    // Started last, so the handlers are in place before the loop delivers signals; from here on
    // the sink is called from another thread.
    connection_->enterEventLoopAsync();
  }

  ~DbusNotifier() override {
    // Stops the loop first, so no handler runs while the proxy and the sink go away.
    connection_->leaveEventLoop();
    proxy_.reset();
  }

  base::Result<std::uint32_t, std::string> show(const Notification& n) override {
    // Actions go on the bus as a flat list: key, label, key, label…
    std::vector<std::string> actions;
    actions.reserve(n.actions.size() * 2);
    for (const auto& a : n.actions) {
      actions.push_back(a.key);
      actions.push_back(a.label);
    }
    std::map<std::string, sdbus::Variant> hints;
    // The hint must travel as a byte, hence the cast before it is wrapped.
    hints["urgency"] = sdbus::Variant(static_cast<std::uint8_t>(n.urgency));
    if (!n.image_path.empty()) hints["image-path"] = sdbus::Variant(n.image_path);
    if (n.resident) hints["resident"] = sdbus::Variant(true);
    if (n.transient) hints["transient"] = sdbus::Variant(true);
    if (n.silent) hints["suppress-sound"] = sdbus::Variant(true);
    try {
      std::uint32_t id = 0;
      // n.replaces is the id of an earlier notification to replace, 0 meaning a new one; -1 leaves
      // the timeout to the server.
      proxy_->callMethod("Notify")
          .onInterface(kInterface)
          .withArguments(app_name_, n.replaces, std::string(), n.title, n.body, actions, hints, std::int32_t{-1})
          .storeResultsTo(id);
      return id;
    } catch (const sdbus::Error& e) {
      return base::make_unexpected(std::string("notification not shown: " + e.getMessage()));
    }
  }

  base::Result<void, std::string> close(std::uint32_t id) override {
    try {
      // With no results stored, the call goes out as the temporary is destroyed, still inside the
      // try.
      proxy_->callMethod("CloseNotification").onInterface(kInterface).withArguments(id);
      return {};
    } catch (const sdbus::Error& e) {
      return base::make_unexpected(std::string("notification not closed: " + e.getMessage()));
    }
  }

 private:
  std::string app_name_;
  EventSink sink_;
  std::unique_ptr<sdbus::IConnection> connection_;
  // Refers to the connection without owning it, so it is declared after it and destroyed first.
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>, std::string> open_session_notifier(std::string app_name, EventSink sink) {
  try {
    return std::unique_ptr<Notifier>(std::make_unique<DbusNotifier>(std::move(app_name), std::move(sink)));
  } catch (const sdbus::Error& e) {
    return base::make_unexpected(std::string("no session bus: " + e.getMessage()));
  }
}

}  // namespace platform::notifications
