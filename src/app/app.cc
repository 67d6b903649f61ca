#include "app/app.h"

#include "app/session/gpu_presenter.h"
#include "base/log.h"

namespace app {

namespace {
constexpr std::string_view kTarget = "marquen_norla_desktop";
}

App::App(Config config, std::filesystem::path user_dir, AppProxy proxy,
         std::optional<StartupHandshake> startup_report, bool reveal_panel_when_ready)
    : config_(std::move(config)),
      user_dir_(std::move(user_dir)),
      proxy_(std::move(proxy)),
      startup_report_(startup_report),
      reveal_panel_when_ready_(reveal_panel_when_ready),
      sessions_(session::gpu_presenter_factory(), session::SessionHooks{.windows_changed = [this] {
                  refresh_session_labels();
                }}) {}

void App::send_command(controller::ControllerCommand command) {
  // A controller that has ended drops what it is sent.
  if (commands_) commands_->send_now(std::move(command));
}

void App::refresh_session_labels() {
  std::vector<session::MachineName> machines;
  if (snapshot_ && snapshot_->machines) {
    machines.reserve(snapshot_->machines->size());
    for (const auto& m : *snapshot_->machines) machines.push_back({m.id, m.name});
  }
  sessions_.refresh_window_labels(machines);
}

void App::new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
  if (cause != platform::StartCause::init) return;
  loop.set_control_flow(platform::ControlFlow::wait);
  base::log::info(kTarget, "the event loop runs");
}

void App::window_event(platform::ActiveEventLoop&, platform::window::WindowId window,
                       platform::window::WindowEvent event) {
  // Session windows first, as most events are theirs; a page window takes
  // its own input.
  sessions_.window_event(window, event);
}

void App::user_event(platform::ActiveEventLoop& loop, AppEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, app_event::StateChanged>) {
          if (!e.snapshot) return;
          snapshot_ = std::move(*e.snapshot);
          refresh_session_labels();
        } else if constexpr (std::is_same_v<E, app_event::SessionStarted>) {
          sessions_.start(loop.desktop(), std::move(e.machine_id), e.key, std::move(e.host_events),
                          std::move(e.canvases));
        } else if constexpr (std::is_same_v<E, app_event::SessionEvent>) {
          sessions_.handle_event(e.machine_id, e.key, std::move(e.event));
        } else if constexpr (std::is_same_v<E, app_event::SessionEnded>) {
          sessions_.end(e.machine_id, e.key);
        } else if constexpr (std::is_same_v<E, app_event::ShowPanel>) {
          // Until the panel window exists the request is kept for it.
          reveal_panel_when_ready_ = true;
          base::log::info(kTarget, "the panel is asked to open");
        } else if constexpr (std::is_same_v<E, app_event::QuitRequested>) {
          base::log::info(kTarget, "quitting");
          send_command(controller::command::Quit{});
          loop.exit();
        }
      },
      event);
}

void App::about_to_wait(platform::ActiveEventLoop&) { sessions_.about_to_wait(); }

}  // namespace app
