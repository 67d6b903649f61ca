#include "app/bindings/session_side.h"

namespace app::bindings {

bool SessionSide::is_current(std::string_view machine_id, const controller::SessionKey& key) const {
  return hosts_ && hosts_->is_current(machine_id, key);
}

void SessionSide::focus_window(std::string_view machine_id, std::uint64_t window) {
  if (!hosts_) return;
  if (auto* host = hosts_->host(machine_id)) host->focus_window(window);
}

void SessionSide::transfer_action(std::string_view machine_id, std::string_view generation,
                                  std::string_view transfer, bool dismiss) {
  if (!hosts_) return;
  (void)hosts_->send_session_event(
      machine_id, desktop::session::host_event::TransferCommand{
                      {dismiss, std::string(generation), std::string(transfer)}});
}

void SessionSide::sync_windows() {
  windows_.clear();
  if (!hosts_) return;
  for (const auto& [machine, list] : hosts_->window_lists()) {
    auto& rows = windows_[machine];
    rows.reserve(list.windows.size());
    for (const auto& w : list.windows) {
      shell::SessionWindow row{w.window_id, w.title, {}};
      if (w.icon) row.icon = w.icon->images;
      rows.push_back(std::move(row));
    }
  }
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
