/*
 * Routes what the event loop delivers to the session windows, the clipboard and the shell. Events
 * from elsewhere arrive in `user_event`, which handles the session, state, clipboard and error
 * ones and offers the others to the shell. Sessions answer through hooks that call back into the
 * same object. Window changes are merely flagged by those hooks, and `about_to_wait` passes them
 * on once at the end of a pass. The shell is bound after construction, so code that reaches it
 * first tests that it is there.
 */
#include "app/app.h"

#include "app/session/gpu_presenter.h"
#include "app/startup/notifications.h"
#include "app/startup/startup_report_thread.h"
#include "base/log.h"
#include "virtualdesktop/shared_port/shared_port.h"

namespace app {

namespace {
constexpr std::string_view kTarget = "marquen_norla_desktop";
}

// Members are built in the order the header declares them, so `clipboard_` exists before
// `sessions_`. Its callbacks name `sessions_` through `this` and must not run until construction
// is over. The clipboard listener keeps its own copy of the proxy and posts an event, so the
// change is handled later in `user_event`. Without both the X data and an executor, the bridge is
// made from null.
App::App(Config config, std::filesystem::path user_dir, AppProxy proxy,
         std::optional<StartupHandshake> startup_report, startup::AppParts parts)
    : config_(std::move(config)),
      user_dir_(std::move(user_dir)),
      proxy_(std::move(proxy)),
      startup_report_(startup_report),
      commands_(std::move(parts.commands)),
      notifier_(std::move(parts.notifier)),
      shared_port_(std::move(parts.shared_port)),
      clipboard_(parts.x11_data && parts.executor
                     ? clipboard::start_clipboard_bridge(parts.x11_data, *parts.executor,
                                                         [proxy = proxy_](clipboard::ClipboardEvent e) {
                                                           (void)proxy.send(app_event::LocalClipboardEvent{std::move(e)});
                                                         },
                                                         parts.files)
                     : clipboard::ClipboardBridge(nullptr),
                 clipboard::SessionClipboards::Sessions{
                     [this](const std::string& m) { return sessions_.holds_clipboard(m); },
                     [this](const std::string& m, desktop::session::HostEvent e) { (void)sessions_.send_session_event(m, std::move(e)); },
                     [this] { sessions_.reset_clipboards(); }}),
      sessions_(session::gpu_presenter_factory(), session_hooks()) {
  // Drags go through the same X data thread as the clipboard.
  if (parts.x11_data && parts.executor) {
    // The initialisers moved other members out of `parts` but not these three, so they can still
    // be used here.
    sessions_.enable_drags(std::make_shared<session::SessionDrags>(*parts.x11_data, *parts.executor, parts.files));
  }
}

// Runs while `sessions_` is being initialised, before `shell_` is constructed. The hooks therefore
// capture `this` and look at `shell_` when they are called, not now.
session::SessionHooks App::session_hooks() {
  session::SessionHooks hooks;
  // Labels are renewed at once, but the shell hears of the change from `about_to_wait`, so ten
  // changes in one pass cost it one refresh.
  hooks.windows_changed = [this] {
    refresh_session_labels();
    windows_changed_ = true;
  };
  hooks.clipboard_access = [this](const std::string& m, bool may_read, bool may_write) {
    clipboard_.session_access(m, may_read, may_write);
  };
  hooks.clipboard_event = [this](const std::string& m, controller::SeamlessEvent e) {
    clipboard_.session_event(m, std::move(e));
  };
  hooks.session_reset = [this](const std::string& m) { clipboard_.session_reset(m); };
  hooks.focus = [this](const std::string& m, bool focused) { clipboard_.session_focus(m, focused); };
  hooks.offer_clipboard = [this](const std::string& m) { clipboard_.offer_local(m); };
  // The clipboard lets go of the session first, and does so even when no shell is bound.
  hooks.ended = [this](const std::string& m) {
    clipboard_.session_ended(m);
    if (shell_) shell_->session_ended(m);
  };
  hooks.started = [this](const std::string& m, const base::Sender<controller::HostEvent>& host_events) {
    if (shell_) shell_->session_started(m, host_events);
  };
  hooks.tray_update = [this](const std::string& m, desktop::session::TrayUpdate update) {
    if (shell_) shell_->session_tray_update(m, std::move(update));
  };
  // The pages list transfers beside the windows: both refresh together.
  hooks.transfers = [this](const std::string&, std::vector<desktop::session::TransferProgress>) {
    windows_changed_ = true;
  };
  return hooks;
}

App::~App() = default;

void App::refresh_session_labels() {
  std::vector<session::MachineName> machines;
  // With no snapshot or no machine table yet, the list stays empty and is still handed on.
  if (snapshot_ && snapshot_->machines) {
    machines.reserve(snapshot_->machines->size());
    for (const auto& m : *snapshot_->machines) machines.push_back({m.id, m.name});
  }
  sessions_.refresh_window_labels(machines);
}

void App::new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
  if (cause != platform::StartCause::init) return;
  // Lets the loop sleep until an event arrives instead of spinning.
  loop.set_control_flow(platform::ControlFlow::wait);
  base::log::info(kTarget, "the event loop runs");
  // The flag keeps the shell's first pass to a single run, and it stays unset while no shell is
  // bound.
  if (first_pass_done_ || !shell_) return;
  first_pass_done_ = true;
  shell_->first_pass(loop);
  // An installer waiting for this start learns nothing when the tray icon or
  // the panel is missing: the start is given up.
  if (startup_report_ && (!has_tray() || !shell_->has_panel())) {
    // Two things have to end: the controller gets its own quit command, and then the loop is told
    // to exit. A start without a waiting installer skips this and goes on even with no tray or
    // panel.
    send_command(controller::command::Quit{});
    loop.exit();
  }
}

void App::panel_page_ready() {
  // Without a tray icon the pending report is kept, so a later "ready" can still deliver it.
  if (!has_tray() || !startup_report_) return;
  StartupHandshake handshake = *startup_report_;
  // Cleared before the report starts, after copying the handshake, so a page that loads again and
  // reports "ready" a second time does nothing.
  startup_report_.reset();
  startup::start_startup_report(user_dir_, handshake);
}

void App::show_user_error(UserError error) {
  if (notifier_) {
    // A notification that fails is logged and goes no further; the error is still kept below for
    // the panel.
    if (auto shown = notifier_->show(startup::user_error_notification(error)); !shown) {
      base::log::warn(kTarget, "a notification could not be shown", {{"error", shown.error()}});
    }
  }
  // Moved last, since the notification above is built from the same object.
  shown_error_ = std::move(error);
}

void App::window_event(platform::ActiveEventLoop&, platform::window::WindowId window,
                       platform::window::WindowEvent event) {
  // Session windows first, as most events are theirs; a page window takes
  // its own input.
  sessions_.window_event(window, event);
}

void App::user_event(platform::ActiveEventLoop& loop, AppEvent event) {
  // Each event type compiles to a single branch. `e` refers into `event`, so the branches may move
  // its contents out; the last one moves nothing and gives the shell the whole event.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, app_event::StateChanged>) {
          // A state event without a snapshot is dropped and the previous state stays.
          if (!e.snapshot) return;
          // Stored first because the labels and the shell both read it from here. Once a snapshot
          // exists, this assigns into the same object, so a reference the shell kept stays valid
          // and shows the new state.
          snapshot_ = std::move(*e.snapshot);
          refresh_session_labels();
          if (shell_) shell_->state_changed(loop, *snapshot_);
        } else if constexpr (std::is_same_v<E, app_event::SessionStarted>) {
          sessions_.start(loop.desktop(), std::move(e.machine_id), e.key, std::move(e.host_events),
                          std::move(e.canvases));
        } else if constexpr (std::is_same_v<E, app_event::SessionEvent>) {
          sessions_.handle_event(e.machine_id, e.key, std::move(e.event));
        } else if constexpr (std::is_same_v<E, app_event::SessionEnded>) {
          sessions_.end(e.machine_id, e.key);
        } else if constexpr (std::is_same_v<E, app_event::LocalClipboardEvent>) {
          // Comes from the listener set up in the constructor, which posts it through the proxy.
          clipboard_.local_event(e.event);
        } else if constexpr (std::is_same_v<E, app_event::UserErrorReported>) {
          show_user_error(std::move(e.error));
        } else if (shell_) {
          // Pages, terminals, the panel, the tray and notifications.
          (void)shell_->handle(loop, event);
        }
      },
      event);
}

void App::about_to_wait(platform::ActiveEventLoop& loop) {
  // Goes before the flag is read, so a window change that a session reports during this call
  // reaches the shell in the same pass.
  sessions_.about_to_wait();
  // Once per pass, however many windows changed in it.
  if (windows_changed_ && shell_) shell_->sessions_changed(loop);
  // Cleared even when no shell is bound, so old changes are not replayed to one that is bound
  // later.
  windows_changed_ = false;
}

}  // namespace app
