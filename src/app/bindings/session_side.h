#pragma once

#include "app/loop/shell.h"

namespace app::bindings {

// The loop's handlers' way to the running sessions (their windows,
// transfers, mirrored tray icons and notification sources), bound to the
// session hosts once they are part of the program. Unbound, no session runs:
// no key is current, no machine has windows or trays, and nothing is sent.
// Main thread only.
class SessionSide final : public loop::Sessions, public loop::NotificationService {
 public:
  // Both outlive this object.
  void bind(loop::Sessions& sessions, loop::NotificationService& notifications) {
    sessions_ = &sessions;
    notifications_ = &notifications;
  }

  bool is_current(std::string_view machine_id, const controller::SessionKey& key) const override;
  void focus_window(std::string_view machine_id, std::uint64_t window) override;
  void transfer_action(std::string_view machine_id, std::string_view generation, std::string_view transfer,
                       bool dismiss) override;
  bool has_trays(std::string_view machine_id) const override;
  std::optional<loop::SessionTrayIcon> tray_icon(std::string_view machine_id, std::uint64_t icon_id) const override;
  void set_open_tray_menu(std::string_view machine_id, std::uint64_t icon_id) override;
  void send_tray_request(std::string_view machine_id, loop::TrayRequest request) override;

  void create(std::string_view machine_id, std::string session_id, std::string machine_name,
              base::Sender<controller::HostEvent> host_events) override;
  void post(std::string_view machine_id, std::unique_ptr<controller::notes::Notification> n) override;
  void take(std::string_view machine_id, std::uint64_t notification_id) override;
  void remove(std::string_view machine_id) override;
  bool handle_activation(std::string_view item_id) override;
  bool show_native(const platform::notifications::Event& event, bool panel_exists,
                   std::uint64_t panel_handle) override;

 private:
  loop::Sessions* sessions_ = nullptr;
  loop::NotificationService* notifications_ = nullptr;
};

}  // namespace app::bindings
