#include "app/bindings/loop_shell.h"

#include "base/log.h"

namespace app::bindings {

LoopShell::LoopShell(LoopShellParts parts, loop::CommandSender commands)
    : opener_(std::move(parts.opener)),
      shell_(*opener_, std::move(parts.open_tray), std::move(parts.tray_events), std::move(parts.light_theme)),
      notifications_(std::move(parts.notifications)),
      handlers_(loop::ShellBindings{*opener_, shell_, sessions_, notifications_, clock_}, std::move(commands),
                parts.startup_report, std::move(parts.start_report), parts.reveal_panel_when_ready),
      panel_(handlers_.panel()) {
  shell_.bind_windows(handlers_.panel(), handlers_.terminals());
}

bool LoopShell::handle(platform::ActiveEventLoop& loop, AppEvent& event) {
  if (auto* n = std::get_if<app_event::SessionNotification>(&event)) {
    if (notifications_.apply(std::move(n->event))) handlers_.panel().reveal();
    return true;
  }
  // Asked by another start, or by the controller; before the panel exists
  // the request waits for its first "ready".
  if (std::holds_alternative<app_event::ShowPanel>(event)) {
    base::log::info("marquen_norla_desktop", "the panel is asked to open");
  }
  return handlers_.handle(loop, event);
}

void LoopShell::first_pass(platform::ActiveEventLoop& loop) {
  shell_.make_tray_and_panel(loop);
  shell_.refresh_tray_and_island(loop);
}

void LoopShell::state_changed(platform::ActiveEventLoop& loop, const controller::StateSnapshot& snapshot) {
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

}  // namespace app::bindings
