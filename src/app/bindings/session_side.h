#pragma once

#include <vector>

#include "app/loop/shell.h"
#include "app/session/session_hosts.h"
#include "app/shell/panel_state.h"
#include "desktop/session/filetransfer/progress/progress_json.h"

namespace app::bindings {

// The loop's handlers' way to the running sessions: their windows and
// transfers through the session hosts. Before `bind` no session runs: no key
// is current and nothing is sent. Main thread only.
class SessionSide final : public loop::Sessions {
 public:
  // The hosts outlive this object.
  void bind(session::SessionHosts& hosts) { hosts_ = &hosts; }

  // Takes the hosts' current window lists into the panel's table.
  void sync_windows();
  const shell::SessionWindows& windows() const { return windows_; }
  // Takes the hosts' transfer rows into the pages' table, each machine
  // named as the last machine listing names it.
  void sync_transfers();
  // The machine names of a new state; the transfers are named anew.
  void set_machines(const controller::StateSnapshot& snapshot);
  const shell::PageTransfers& transfers() const { return transfers_; }

  bool is_current(std::string_view machine_id, const controller::SessionKey& key) const override;
  void focus_window(std::string_view machine_id, std::uint64_t window) override;
  void transfer_action(std::string_view machine_id, std::string_view generation, std::string_view transfer,
                       bool dismiss) override;
  // Sessions' tray icons are not mirrored here: no machine has any.
  bool has_trays(std::string_view) const override { return false; }
  std::optional<loop::SessionTrayIcon> tray_icon(std::string_view, std::uint64_t) const override {
    return std::nullopt;
  }
  void set_open_tray_menu(std::string_view, std::uint64_t) override {}
  void send_tray_request(std::string_view, loop::TrayRequest) override {}

 private:
  session::SessionHosts* hosts_ = nullptr;
  shell::SessionWindows windows_;
  shell::PageTransfers transfers_;
  std::vector<desktop::session::filetransfer::MachineName> machines_;
};

}  // namespace app::bindings
