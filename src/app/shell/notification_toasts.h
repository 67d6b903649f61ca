#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/notification_records.h"
#include "base/result.h"
#include "platform/notifications/notifications.h"

// One mirrored notification shown by the desktop's notification service, and
// what the person does with it carried back as `NotificationEvent` values.
namespace app::shell {

// Posts an event to the event loop from any thread; false once it has ended.
using PostNotificationEvent = std::function<bool(NotificationEvent)>;

using OpenDesktopNotifier = std::function<base::Result<std::unique_ptr<platform::notifications::Notifier>, std::string>(
    platform::notifications::EventSink sink)>;

// What the desktop is asked to show for one notification (exposed for
// tests): summary as title, cleaned body with the attribution as its last
// line, the picture, the body action and a button for every other action
// (the desktop's notifications have no limit on buttons, so every action is
// reachable from the notification itself).
platform::notifications::Notification desktop_notification(const NotificationIdentity& identity,
                                                           const std::string& display_name,
                                                           const notes::Notification& notification,
                                                           const PreparedNotificationFiles& files);

// app_name, " · " and the display name; only the display name when app_name
// is empty.
std::string notification_attribution(const std::string& app_name, const std::string& display_name);

class ShownToast;

// The desktop's notification service, opened once. Its events arrive on
// the bus thread and are posted as they are: the body and button actions as
// Activated, a dismissal as Dismissed, a transient notification that timed
// out as Expired; closings the program asked for are dropped.
class NativeNotifier : public std::enable_shared_from_this<NativeNotifier> {
 public:
  static base::Result<std::shared_ptr<NativeNotifier>, std::string> open(const std::filesystem::path& directory,
                                                                         const OpenDesktopNotifier& open_notifier,
                                                                         PostNotificationEvent post);

  base::Result<std::unique_ptr<ShownToast>, std::string> build_and_show(const NotificationIdentity& identity,
                                                                        const std::string& display_name,
                                                                        const notes::Notification& notification,
                                                                        const PreparedNotificationFiles& files);

  const ActivationTable& activation_table() const { return routes_->table; }

 private:
  friend class ShownToast;
  // Shared with the bus thread's event sink.
  struct Routes {
    struct Shown {
      std::string base;
      bool transient = false;
    };
    PostNotificationEvent post;
    ActivationTable table;
    std::mutex mu;
    std::map<std::uint32_t, Shown> by_desktop_id;

    void on_event(const platform::notifications::Event& event);
  };

  NativeNotifier() = default;

  std::shared_ptr<Routes> routes_;
  std::unique_ptr<platform::notifications::Notifier> notifier_;
};

// A notification on the desktop, taken back when dropped: it leaves the
// activation table and the desktop closes it.
class ShownToast {
 public:
  ShownToast(std::shared_ptr<NativeNotifier> notifier, std::string base, std::uint32_t desktop_id,
             platform::notifications::Notification shown)
      : notifier_(std::move(notifier)), base_(std::move(base)), desktop_id_(desktop_id), shown_(std::move(shown)) {}
  ~ShownToast();
  ShownToast(const ShownToast&) = delete;
  ShownToast& operator=(const ShownToast&) = delete;

  // Puts it back on the desktop in place of itself, without a sound (the
  // desktop closes a notification whose action was chosen unless it is
  // resident). Failures are dropped.
  void show_again_quietly();

  std::uint32_t desktop_id() const { return desktop_id_; }

 private:
  std::shared_ptr<NativeNotifier> notifier_;
  std::string base_;
  std::uint32_t desktop_id_;
  platform::notifications::Notification shown_;
};

}  // namespace app::shell
