#pragma once

#include "app/loop/shell.h"
#include "app/session/session_hosts.h"
#include "app/shell/panel_state.h"
#include "app/shell/session_trays.h"

namespace app::bindings {

// The loop's handlers' way to the running sessions: their windows and
// transfers through the session hosts, and their mirrored tray icons. Before
// `bind` no session runs: no key is current and nothing is sent. Main
// thread only.
class SessionSide final : public loop::Sessions {
 public:
  // The sessions' mirrored tray icons are made with `open_tray`; their
  // clicks and chosen items go to `tray_events` on the bus thread.
  SessionSide(shell::SessionTrays::OpenTray open_tray, shell::SessionTrays::LocalEvents tray_events)
      : trays_(std::move(open_tray), std::move(tray_events)) {}

  // The hosts outlive this object.
  void bind(session::SessionHosts& hosts) { hosts_ = &hosts; }

  // Takes the hosts' current window lists into the panel's table.
  void sync_windows();
  const shell::SessionWindows& windows() const { return windows_; }
  // No session reports transfers to the panel yet: always empty.
  const shell::PageTransfers& transfers() const { return transfers_; }

  bool is_current(std::string_view machine_id, const controller::SessionKey& key) const override;
  void focus_window(std::string_view machine_id, std::uint64_t window) override;
  void transfer_action(std::string_view machine_id, std::string_view generation, std::string_view transfer,
                       bool dismiss) override;
  // Mirrored tray icons: a machine's entry lives from its run's start to
  // its end; requests go on that run's host-event queue.
  void session_started(const std::string& machine_id, base::Sender<controller::HostEvent> host_events);
  void tray_update(const std::string& machine_id, desktop::session::TrayUpdate update);
  void session_ended(const std::string& machine_id) { trays_.remove_session(machine_id); }
  // Labels the icons of each machine when two or more machines of the
  // table have mirrored icons' sessions running.
  void refresh_tray_labels(const std::vector<session::MachineName>& machines);
  bool has_trays(std::string_view machine_id) const override { return trays_.has_session(machine_id); }
  std::optional<loop::SessionTrayIcon> tray_icon(std::string_view machine_id, std::uint64_t icon_id) const override;
  void set_open_tray_menu(std::string_view machine_id, std::uint64_t icon_id) override {
    trays_.set_pending_menu(machine_id, icon_id);
  }
  void send_tray_request(std::string_view machine_id, desktop::session::TrayRequest request) override {
    (void)trays_.send(machine_id, std::move(request));
  }

 private:
  session::SessionHosts* hosts_ = nullptr;
  shell::SessionWindows windows_;
  shell::PageTransfers transfers_;
  shell::SessionTrays trays_;
};

}  // namespace app::bindings
