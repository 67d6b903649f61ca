/*
 * Connects the session hosts with the mirrored tray icons and with the rows the pages show.
 * Commands for a session go to its host, and are dropped while no hosts are bound. The window and
 * transfer tables are copies, rebuilt whole by the sync functions, so they show the hosts as they
 * were at the last sync.
 */
#include "app/bindings/session_side.h"

#include <chrono>

namespace app::bindings {

bool SessionSide::is_current(std::string_view machine_id, const controller::SessionKey& key) const {
  return hosts_ && hosts_->is_current(machine_id, key);
}

void SessionSide::focus_window(std::string_view machine_id, std::uint64_t window) {
  if (!hosts_) return;
  if (auto* host = hosts_->host(machine_id)) host->focus_window(window);
}

// The command is offered to the running session first. If it cannot be sent, a dismissal is
// applied to the ended rows the hosts keep, and a request with dismiss false has no effect.
void SessionSide::transfer_action(std::string_view machine_id, std::string_view generation,
                                  std::string_view transfer, bool dismiss) {
  if (!hosts_) return;
  if (hosts_->send_session_event(machine_id, desktop::session::host_event::TransferCommand{
                                                 {dismiss, std::string(generation), std::string(transfer)}})) {
    return;
  }
  // The session has ended: only its ended rows can go, here.
  if (dismiss) (void)hosts_->dismiss_ended_transfer(machine_id, generation, transfer);
}

void SessionSide::session_started(const std::string& machine_id, base::Sender<controller::HostEvent> host_events) {
  trays_.add_session(machine_id, [host_events = std::move(host_events)](desktop::session::TrayRequest r) mutable {
    // A session that is gone hands it back: dropped.
    (void)host_events.send_now(desktop::session::host_event::TrayRequest{std::move(r)});
  });
}

void SessionSide::tray_update(const std::string& machine_id, desktop::session::TrayUpdate update) {
  trays_.apply(machine_id, std::move(update));
}

void SessionSide::refresh_tray_labels(const std::vector<session::MachineName>& machines) {
  // The labels depend on both the machine list and which machines have a session in trays_, so a
  // change to either calls for a new refresh.
  trays_.set_labels(
      session::session_label_table(machines, [this](std::string_view id) { return trays_.has_session(id); }));
}

std::optional<loop::SessionTrayIcon> SessionSide::tray_icon(std::string_view machine_id, std::uint64_t icon_id) const {
  const auto* icon = trays_.icon(machine_id, icon_id);
  if (!icon) return std::nullopt;
  return loop::SessionTrayIcon{icon->has_menu, icon->item_is_menu};
}

void SessionSide::sync_windows() {
  // Clearing first drops the machines that have gone, and leaves the table empty when no hosts are
  // bound. References to old rows do not survive a sync.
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

void SessionSide::set_machines(const controller::StateSnapshot& snapshot) {
  machines_.clear();
  if (snapshot.machines) {
    for (const auto& m : *snapshot.machines) machines_.push_back({m.id, m.name});
  }
  // The rows are serialized with machines_, so a renamed machine shows its new name only once they
  // are built again.
  sync_transfers();
}

void SessionSide::sync_transfers() {
  transfers_.clear();
  if (!hosts_) return;
  // Entries keep their start on the steady clock; the pages order by wall
  // time, the same offset for all of them.
  const auto steady_now = std::chrono::steady_clock::now();
  // Both clocks are read once, before the loop, so that rows keep their order and spacing.
  const auto wall_now = std::chrono::system_clock::now();
  for (const auto& [machine, rows] : hosts_->transfer_rows()) {
    auto& out = transfers_[machine];
    out.reserve(rows.size());
    for (const auto& row : rows) {
      // The row's age is taken off the wall time: with wall_now at 1,000,000 ms, a transfer that
      // began 5 s ago gets 995,000.
      const auto began = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_now - row.started_at);
      out.push_back(shell::PageTransfer{
          std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count(),
          desktop::session::filetransfer::serialize_transfer_progress(row, machine, machines_)});
    }
  }
}

}  // namespace app::bindings
