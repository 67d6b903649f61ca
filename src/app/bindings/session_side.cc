#include "app/bindings/session_side.h"

namespace app::bindings {

bool SessionSide::is_current(std::string_view machine_id, const controller::SessionKey& key) const {
  return sessions_ && sessions_->is_current(machine_id, key);
}

void SessionSide::focus_window(std::string_view machine_id, std::uint64_t window) {
  if (sessions_) sessions_->focus_window(machine_id, window);
}

void SessionSide::transfer_action(std::string_view machine_id, std::string_view generation,
                                  std::string_view transfer, bool dismiss) {
  if (sessions_) sessions_->transfer_action(machine_id, generation, transfer, dismiss);
}

bool SessionSide::has_trays(std::string_view machine_id) const {
  return sessions_ && sessions_->has_trays(machine_id);
}

std::optional<loop::SessionTrayIcon> SessionSide::tray_icon(std::string_view machine_id,
                                                            std::uint64_t icon_id) const {
  if (!sessions_) return std::nullopt;
  return sessions_->tray_icon(machine_id, icon_id);
}

void SessionSide::set_open_tray_menu(std::string_view machine_id, std::uint64_t icon_id) {
  if (sessions_) sessions_->set_open_tray_menu(machine_id, icon_id);
}

void SessionSide::send_tray_request(std::string_view machine_id, loop::TrayRequest request) {
  if (sessions_) sessions_->send_tray_request(machine_id, std::move(request));
}

void SessionSide::create(std::string_view machine_id, std::string session_id, std::string machine_name,
                         base::Sender<controller::HostEvent> host_events) {
  if (notifications_) notifications_->create(machine_id, std::move(session_id), std::move(machine_name),
                                             std::move(host_events));
}

void SessionSide::post(std::string_view machine_id, std::unique_ptr<controller::notes::Notification> n) {
  if (notifications_) notifications_->post(machine_id, std::move(n));
}

void SessionSide::take(std::string_view machine_id, std::uint64_t notification_id) {
  if (notifications_) notifications_->take(machine_id, notification_id);
}

void SessionSide::remove(std::string_view machine_id) {
  if (notifications_) notifications_->remove(machine_id);
}

bool SessionSide::handle_activation(std::string_view item_id) {
  return notifications_ && notifications_->handle_activation(item_id);
}

bool SessionSide::show_native(const platform::notifications::Event& event, bool panel_exists,
                              std::uint64_t panel_handle) {
  return notifications_ && notifications_->show_native(event, panel_exists, panel_handle);
}

}  // namespace app::bindings
