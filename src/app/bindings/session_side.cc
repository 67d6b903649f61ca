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

}  // namespace app::bindings
