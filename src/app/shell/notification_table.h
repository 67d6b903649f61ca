#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/notification_records.h"
#include "app/shell/notification_toasts.h"
#include "base/async.h"
#include "base/task.h"
#include "base/uuid.h"
#include "desktop/session/seamless/events/seamless_events.h"

// The remote sessions' notifications mirrored on the desktop. Each session's
// notification service is a source; each Notification it sends becomes an
// entry with a fresh toast id, an optional expiry, pictures prepared on the
// blocking pool and then one desktop notification. What the person does
// with it comes back as a `NotificationEvent` and becomes a command to the
// session or local clean-up. Main thread only.
namespace app::shell {

// Hands a command to a session; false when the session no longer takes them.
using SessionCommandSender = std::function<bool(desktop::session::HostEvent)>;

class Notifications {
 public:
  // Lists leftover "notification-" folders of an earlier run, opens the
  // desktop's notification service (logging "the native notification
  // activation entry could not be registered" when that fails) and, once
  // open, removes the leftovers on the blocking pool.
  static Notifications start(std::filesystem::path directory, base::Executor executor, PostNotificationEvent post,
                             OpenDesktopNotifier open_notifier);

  Notifications(Notifications&&) = default;
  Notifications& operator=(Notifications&&) = default;
  ~Notifications();

  // Registers a session's notification service under `key` with a new
  // source id, replacing (and dropping) one already there.
  void create(std::string key, std::string label, std::string display_name, SessionCommandSender commands);
  // Shows or replaces one notification of the source.
  void post(const std::string& key, notes::Notification notification);
  // The session closed it.
  void take(const std::string& key, std::uint64_t notification_id);
  // The session's notification service ended: every notification of it goes.
  void remove_source(const std::string& key);

  // Applies one event. True only for a click on the body or a button whose
  // action the notification does not have: the caller then brings the panel
  // forward.
  bool show_native_notification(NotificationEvent event);

  bool notifier_ready() const { return notifier_ != nullptr; }
  std::size_t entry_count(const std::string& key) const;

 private:
  struct Entry {
    NotificationIdentity identity;
    std::shared_ptr<const notes::Notification> notification;
    base::JoinHandle<void> expiry;
    std::shared_ptr<PreparedNotificationFiles> files;
    std::unique_ptr<ShownToast> toast;
  };
  struct Source {
    std::string label;
    std::string display_name;
    SessionCommandSender commands;
    base::Uuid source_id;
    std::map<std::uint64_t, Entry> entries;
  };

  Notifications() = default;

  bool try_open_notifier();
  void remove_leftovers();
  Entry* find_entry(const NotificationIdentity& identity);
  void on_show(notification_event::Show show);
  bool on_activated(const notification_event::Activated& a);

  std::filesystem::path directory_;
  base::Executor executor_;
  PostNotificationEvent post_;
  OpenDesktopNotifier open_notifier_;
  std::shared_ptr<NativeNotifier> notifier_;
  std::vector<std::filesystem::path> leftovers_;
  std::map<std::string, Source> sources_;
};

}  // namespace app::shell
