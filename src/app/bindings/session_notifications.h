#pragma once

#include <optional>

#include "app/loop/shell.h"
#include "app/shell/notification_table.h"

namespace app::bindings {

// The sessions' notification sources on the desktop's notification service,
// as the loop's handlers reach them. Main thread only.
class SessionNotifications final : public loop::NotificationService {
 public:
  explicit SessionNotifications(std::optional<shell::Notifications> table) : table_(std::move(table)) {}

  void create(std::string_view machine_id, std::string session_id, std::string machine_name,
              base::Sender<controller::HostEvent> host_events) override;
  void post(std::string_view machine_id, std::unique_ptr<controller::notes::Notification> n) override;
  void take(std::string_view machine_id, std::uint64_t notification_id) override;
  void remove(std::string_view machine_id) override;
  // The program's own notifications (failures shown to the user) need
  // nothing when acted on.
  bool show_native(const platform::notifications::Event&, bool, std::uint64_t) override { return false; }

  // A step of one of the sessions' notifications; true when the panel is to
  // come forward.
  bool apply(shell::NotificationEvent event) {
    return table_ && table_->show_native_notification(std::move(event));
  }

 private:
  std::optional<shell::Notifications> table_;
};

}  // namespace app::bindings
