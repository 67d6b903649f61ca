/*
 * Routes the main loop's events and the sessions' changes to the desktop shell, the session side
 * and the notifications. Theme and notification events end here; handle() passes the rest on to
 * the page handlers. When state or sessions change, the session side is updated first and the tray
 * and island are refreshed last, so that the refresh comes after the new rows are in place.
 */
#include "app/bindings/loop_shell.h"

#include "base/log.h"

namespace app::bindings {

// Members are built in the order the header declares them, so opener_ must stay ahead of shell_,
// and handlers_ behind everything named in its ShellBindings. open_tray is used twice: shell_ gets
// it first, and only then does sessions_ move it away.
LoopShell::LoopShell(LoopShellParts parts, loop::CommandSender commands)
    : opener_(std::move(parts.opener)),
      shell_(*opener_, parts.open_tray, std::move(parts.tray_events), std::move(parts.light_theme)),
      sessions_(std::move(parts.open_tray), std::move(parts.session_tray_events)),
      notifications_(std::move(parts.notifications)),
      handlers_(loop::ShellBindings{*opener_, shell_, sessions_, notifications_, clock_}, std::move(commands),
                parts.startup_report, std::move(parts.start_report), parts.reveal_panel_when_ready),
      panel_(handlers_.panel()) {
  // shell_ is built before handlers_, so the panel and the terminals can reach it only now.
  shell_.bind_windows(handlers_.panel(), handlers_.terminals());
}

bool LoopShell::handle(platform::ActiveEventLoop& loop, AppEvent& event) {
  if (std::holds_alternative<app_event::ThemeChanged>(event)) {
    shell_.refresh_tray_and_island(loop);
    return true;
  }
  if (auto* n = std::get_if<app_event::SessionNotification>(&event)) {
    if (notifications_.apply(std::move(n->event))) handlers_.panel().reveal(loop);
    return true;
  }
  // Asked by another start, or by the controller; before the panel exists
  // the request waits for its first "ready".
  if (std::holds_alternative<app_event::ShowPanel>(event)) {
    // Only logged here: the event goes on to handlers_ below like the others.
    base::log::info("marquen_norla_desktop", "the panel is asked to open");
  }
  return handlers_.handle(loop, event);
}

void LoopShell::first_pass(platform::ActiveEventLoop& loop) {
  shell_.make_tray_and_panel(loop);
  shell_.refresh_tray_and_island(loop);
}

void LoopShell::state_changed(platform::ActiveEventLoop& loop, const controller::StateSnapshot& snapshot) {
  // Only the address is kept, and later tray updates read through it. The snapshot must stay alive
  // until the next call replaces it.
  snapshot_ = &snapshot;
  refresh_tray_labels();
  shell_.set_snapshot(snapshot);
  sessions_.set_machines(snapshot);
  shell_.refresh_tray_and_island(loop);
}

void LoopShell::bind_sessions(session::SessionHosts& hosts) {
  sessions_.bind(hosts);
  shell_.bind_session_tables(sessions_.windows(), sessions_.transfers());
}

void LoopShell::sessions_changed(platform::ActiveEventLoop& loop) {
  sessions_.sync_windows();
  sessions_.sync_transfers();
  shell_.refresh_tray_and_island(loop);
}

void LoopShell::session_started(const std::string& machine_id,
                                const base::Sender<controller::HostEvent>& host_events) {
  // An earlier run's notifications go with it; the new run opens its own
  // source.
  notifications_.remove(machine_id);
  sessions_.session_started(machine_id, host_events);
}

void LoopShell::session_tray_update(const std::string& machine_id, desktop::session::TrayUpdate update) {
  sessions_.tray_update(machine_id, std::move(update));
  refresh_tray_labels();
}

void LoopShell::session_ended(const std::string& machine_id) {
  // Its shown notifications close with the source.
  notifications_.remove(machine_id);
  sessions_.session_ended(machine_id);
  refresh_tray_labels();
}

void LoopShell::refresh_tray_labels() {
  std::vector<session::MachineName> machines;
  // Before the first snapshot, or when it carries no machine list, the labels are worked out from
  // an empty list.
  if (snapshot_ && snapshot_->machines) {
    machines.reserve(snapshot_->machines->size());
    for (const auto& m : *snapshot_->machines) machines.push_back({m.id, m.name});
  }
  sessions_.refresh_tray_labels(machines);
}

}  // namespace app::bindings
