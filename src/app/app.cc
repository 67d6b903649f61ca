#include "app/app.h"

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
      reveal_panel_when_ready_(reveal_panel_when_ready) {}

void App::new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
  if (cause != platform::StartCause::init) return;
  loop.set_control_flow(platform::ControlFlow::wait);
  base::log::info(kTarget, "the event loop runs");
}

// No window of the program exists yet.
void App::window_event(platform::ActiveEventLoop&, platform::window::WindowId,
                       platform::window::WindowEvent) {}

void App::user_event(platform::ActiveEventLoop& loop, AppEvent event) {
  if (handlers_ && handlers_->handle(loop, event)) return;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, app_event::ShowPanel>) {
          // Until the panel window exists the request is kept for it.
          reveal_panel_when_ready_ = true;
          base::log::info(kTarget, "the panel is asked to open");
        } else if constexpr (std::is_same_v<E, app_event::QuitRequested>) {
          base::log::info(kTarget, "quitting");
          loop.exit();
        }
      },
      event);
}

void App::about_to_wait(platform::ActiveEventLoop&) {}

}  // namespace app
