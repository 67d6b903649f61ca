#include "app/app.h"

#include "app/startup/notifications.h"
#include "app/startup/startup_report_thread.h"
#include "base/log.h"
#include "virtualdesktop/shared_port/shared_port.h"

namespace app {

namespace {
constexpr std::string_view kTarget = "marquen_norla_desktop";
}

App::App(Config config, std::filesystem::path user_dir, AppProxy proxy,
         std::optional<StartupHandshake> startup_report, startup::AppParts parts)
    : config_(std::move(config)),
      user_dir_(std::move(user_dir)),
      proxy_(std::move(proxy)),
      startup_report_(startup_report),
      commands_(std::move(parts.commands)),
      notifier_(std::move(parts.notifier)),
      shared_port_(std::move(parts.shared_port)) {}

App::~App() = default;

void App::new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
  if (cause != platform::StartCause::init) return;
  loop.set_control_flow(platform::ControlFlow::wait);
  base::log::info(kTarget, "the event loop runs");
  if (first_pass_done_ || !shell_) return;
  first_pass_done_ = true;
  shell_->first_pass(loop);
  // An installer waiting for this start learns nothing when the tray icon or
  // the panel is missing: the start is given up.
  if (startup_report_ && (!has_tray() || !shell_->has_panel())) {
    send_command(controller::command::Quit{});
    loop.exit();
  }
}

void App::panel_page_ready() {
  if (!has_tray() || !startup_report_) return;
  StartupHandshake handshake = *startup_report_;
  startup_report_.reset();
  startup::start_startup_report(user_dir_, handshake);
}

void App::show_user_error(UserError error) {
  if (notifier_) {
    if (auto shown = notifier_->show(startup::user_error_notification(error)); !shown) {
      base::log::warn(kTarget, "a notification could not be shown", {{"error", shown.error()}});
    }
  }
  shown_error_ = std::move(error);
}

// No window of the program exists yet.
void App::window_event(platform::ActiveEventLoop&, platform::window::WindowId,
                       platform::window::WindowEvent) {}

void App::user_event(platform::ActiveEventLoop& loop, AppEvent event) {
  if (auto* e = std::get_if<app_event::UserErrorReported>(&event)) {
    show_user_error(std::move(e->error));
    return;
  }
  if (!shell_) return;
  if (auto* e = std::get_if<app_event::StateChanged>(&event)) {
    if (e->snapshot) shell_->state_changed(loop, std::move(e->snapshot));
    return;
  }
  (void)shell_->handle(loop, event);
}

void App::about_to_wait(platform::ActiveEventLoop&) {}

}  // namespace app
