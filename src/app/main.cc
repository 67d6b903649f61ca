#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/bindings/chromium_page_opener.h"
#include "app/bindings/loop_shell.h"
#include "app/connection/service_steps.h"
#include "app/controller/backends.h"
#include "app/config.h"
#include "app/diagnostics.h"
#include "app/instance.h"
#include "app/options.h"
#include "app/startup/clients.h"
#include "app/startup/controller_start.h"
#include "app/startup/notifications.h"
#include "app/startup/open_files.h"
#include "app/startup/program_tray.h"
#include "app/startup/remote_files.h"
#include "app/startup/shutdown.h"
#include "app/startup_report.h"
#include "app/shell/program_mark.h"
#include "marquen/install/identity.h"
#include "marquen/install/maintenance.h"
#include "platform/known_folders.h"
#include "marquen/install/update_service.h"
#include "app/state.h"
#include "base/allocator_tuning.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/thread_name.h"
#include "base/version.h"
#include "platform/appearance/color_scheme.h"
#include "platform/browser/browser.h"
#include "platform/credentials/credential_store.h"
#include "platform/termination_signals.h"
#include "platform/webview/browser_opener.h"
#include "platform/x11data/data_thread.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/shared_port/shared_port.h"

namespace {

constexpr std::string_view kTarget = "marquen_norla_desktop";

// SIGINT and SIGTERM end the program the way the tray's "quit" does: as an
// event to the loop, so that shutdown runs in its usual order.
base::Task<void> quit_on_termination_requests(std::unique_ptr<platform::TerminationSignals> signals,
                                              app::AppProxy proxy) {
  while (true) {
    co_await signals->next();
    if (!proxy.send(app::app_event::QuitRequested{})) co_return;
  }
}

base::Result<void, std::string> run(const std::vector<std::string>& args, bool stream_buffers_kept) {
  auto handshake = app::parse_startup_handshake(args);
  if (!handshake) return base::make_unexpected(handshake.error());
  auto user_dir = app::config_dir();
  if (!user_dir) return base::make_unexpected(user_dir.error());
  std::unique_ptr<app::DiagnosticsGuard> log_guard = app::init_diagnostics(*user_dir);

  auto lock = app::claim_single_instance(*user_dir);
  if (!lock) return base::make_unexpected(lock.error());
  if (!*lock) {
    base::log::info(kTarget, "Marquen Norla is running already; its panel opens");
    if (*handshake) {
      auto reported = app::report_startup_state(*user_dir, **handshake, base::kProgramVersion,
                                                app::StartupState::already_running);
      if (!reported) return base::make_unexpected(reported.error());
    }
    return {};
  }
  base::log::info(kTarget, "starting", {{"version", base::kProgramVersion}});
  if (auto files = app::startup::raise_open_file_limit(); !files) {
    base::log::info(kTarget, "the open file limit stays", {{"error", files.error()}});
  } else {
    base::log::debug(kTarget, "open files allowed", {{"limit", static_cast<std::uint64_t>(files->rlim_cur)}});
  }
  if (!stream_buffers_kept) base::log::debug(kTarget, "the C library keeps its own heap thresholds");

  auto config = app::Config::load(*user_dir);
  if (!config) return base::make_unexpected(config.error());

  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace(base::Runtime::Options{.thread_name = std::string(base::kProgramName)});
  } catch (const std::system_error& e) {
    return base::make_unexpected(std::string("the asynchronous runtime cannot start: ") + e.what());
  }

  // The shared HTTP client will trust these besides the system's roots.
  auto extra_authorities = app::read_ca_files(*user_dir, *config);
  if (!extra_authorities) return base::make_unexpected(extra_authorities.error());

  // The HTTP client, the sign-in's provider, its credential entry and the
  // account client, and the stored sign-in read through them.
  auto clients = app::startup::build_shared_clients(runtime->executor(), *config, *extra_authorities,
                                                    *platform::system_credential_store());
  if (!clients) return base::make_unexpected(clients.error());

  app::State state = app::State::load(*user_dir);

  app::AppEventLoop loop;
  app::AppProxy proxy = loop.create_proxy();
  // The tray facility reports clicks and chosen items through this; the icon
  // itself is made on the loop's first pass.
  platform::tray::EventSink tray_events = app::startup::forward_tray_events(proxy);
  app::spawn_instance_listener(runtime->executor(), *user_dir,
                               [p = proxy] { (void)p.send(app::app_event::ShowPanel{}); });
  // The same user's installer may ask the client to quit for maintenance;
  // once it commits, data operations stay refused until the process ends.
  if (auto listening = marquen::install::listen_for_maintenance(
          runtime->executor(), *user_dir,
          [p = proxy](marquen::install::MaintenanceHold hold) {
            marquen::install::hold_until_exit(std::move(hold));
            return p.send(app::app_event::QuitRequested{}).has_value();
          });
      !listening) {
    return base::make_unexpected(listening.error());
  }
  // Armed here, before the loop reports that it runs, so that an early
  // SIGTERM already takes the orderly road.
  // The task owns them, so they go before the runtime does.
  auto signals = std::make_unique<platform::TerminationSignals>(runtime->executor());
  base::spawn_detached(runtime->executor(), quit_on_termination_requests(std::move(signals), proxy));

  std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port;
  if (config->sessions.udp_port) {
    shared_port = virtualdesktop::shared_port::bind_shared_port(runtime->executor(), config->sessions.udp_port);
    if (!shared_port) {
      base::log::warn(kTarget, "the shared UDP port could not be opened; each session takes its own",
                      {{"port", *config->sessions.udp_port}});
    }
  }
  // The process's WebRTC stack; it outlives every session and goes after the
  // runtime. Without it no session can be opened, and connecting says so.
  std::shared_ptr<virtualdesktop::peer::NativeStack> webrtc;
  std::shared_ptr<app::controller::SessionTasks> sessions;
  if (auto stack = virtualdesktop::peer::NativeStack::start({.use_loopback = app::startup::service_on_loopback(*config)})) {
    webrtc = std::move(*stack);
    sessions = std::make_shared<app::controller::RuntimeSessionTasks>(
        runtime->executor(), app::connection::native_session_services(runtime->executor(), webrtc, shared_port));
  } else {
    base::log::error(kTarget, "the WebRTC stack cannot start; sessions cannot be opened",
                     {{"error", stack.error().text}});
  }
  // The release check goes over the shared HTTP client to the "releases"
  // endpoint.
  auto controller = app::startup::start_controller(
      *runtime, proxy, *user_dir, *config, std::move(state),
      app::startup::controller_services(runtime->executor(), *clients, *config, std::move(sessions), nullptr,
                                        [p = proxy](app::UserError e) {
                                          (void)p.send(app::app_event::UserErrorReported{std::move(e)});
                                        }));

  // The local clipboard's thread; it goes after the runtime, whose tasks
  // read through it.
  std::unique_ptr<platform::x11data::DataThread> x11_data;
  if (auto started = platform::x11data::DataThread::start()) {
    x11_data = std::move(*started);
  } else {
    base::log::warn(kTarget, "the clipboard is not shared", {{"error", started.error()}});
  }

  // The sessions' copied and dragged files, mounted in a private folder of
  // the user's runtime folder (or downloaded into the per-user folder where
  // nothing mounts); what a killed run left is swept first. It goes with the
  // application state, while the runtime still runs.
  if (auto stored = app::startup::use_stored_files_folder(*user_dir); !stored) {
    base::log::info(kTarget, "downloaded files are kept in the temporary folder", {{"error", stored.error()}});
  }
  auto files = desktop::native::RemoteFileRoad::start(
      runtime->executor(), app::startup::remote_file_places(*user_dir));

  app::startup::AppParts parts;
  parts.x11_data = x11_data.get();
  parts.executor = runtime->executor();
  parts.files = files;
  parts.commands = std::move(controller.commands);
  parts.notifier = app::startup::start_native_notifications(proxy);
  // The desktop entry and icon under which the shell lists the client.
  if (auto exe = marquen::install::running_executable()) {
    auto folders = platform::known_folders();
    auto registered = folders ? marquen::install::register_shell_identity(
                                    folders->local_app_data, marquen::install::registration_target(*exe),
                                    app::shell::mark_svg(app::shell::MarkStyle::Dark, false))
                              : base::Result<void, std::string>(base::make_unexpected(folders.error()));
    if (!registered) {
      base::log::warn(kTarget, "the desktop entry was not registered", {{"error", registered.error()}});
    }
  }
  parts.shared_port = shared_port;

  // The desktop's colour scheme, followed on the bus's own thread: the tray's
  // mark and the pages' first colours read what it last heard.
  std::shared_ptr<platform::appearance::ColorSchemeWatcher> colors =
      platform::appearance::ColorSchemeWatcher::start(
          [p = proxy](platform::appearance::ColorScheme) { (void)p.send(app::app_event::ThemeChanged{}); });

  {
    app::loop::CommandSender commands = parts.commands;
    app::App application(std::move(*config), *user_dir, proxy, *handshake, std::move(parts));
    // The page windows share one browser whose profile is "webview" in the
    // per-user directory; an address a page asks to open goes to the
    // user's browser.
    app::bindings::LoopShellParts shell;
    shell.opener = std::make_unique<app::bindings::ChromiumPageOpener>(app::bindings::webview_context(
        *user_dir, proxy, platform::webview::browser_opener(platform::system_browser(), runtime->executor()),
        [colors] { return colors->scheme() == platform::appearance::ColorScheme::dark; }));
    shell.light_theme = [colors] { return colors->scheme() == platform::appearance::ColorScheme::light; };
    shell.open_tray = app::startup::session_bus_tray();
    shell.tray_events = std::move(tray_events);
    shell.session_tray_events = app::startup::forward_session_tray_events(proxy);
    shell.startup_report = *handshake;
    shell.start_report = [&application](const app::StartupHandshake&) -> base::Result<void, std::string> {
      application.panel_page_ready();
      return {};
    };
    shell.reveal_panel_when_ready = app::wants_panel_at_start(args);
    shell.notifications = app::shell::Notifications::start(
        *user_dir / "notifications", runtime->executor(),
        [proxy](app::shell::NotificationEvent e) { return proxy.send(app::app_event::SessionNotification{std::move(e)}).has_value(); },
        [](platform::notifications::EventSink sink) {
          return platform::notifications::open_session_notifier("Marquen Norla", std::move(sink));
        });
    application.set_shell(std::make_unique<app::bindings::LoopShell>(std::move(shell), std::move(commands)));
    loop.run(application);
  }  // the application state goes first, and with it the controller's commands
  // Unmounts and empties the download folder, beside the runtime, which
  // still runs.
  if (!desktop::native::RemoteFileRoad::close(files, std::chrono::seconds(5))) {
    base::log::warn(kTarget, "the session's files were not taken off in time", {});
  }

  app::startup::stop_runtime(*runtime, std::move(controller.task));
  clients->connector.reset();
  clients->login.reset();
  runtime.reset();
  x11_data.reset();
  webrtc.reset();  // after every session of the runtime
  lock->reset();       // releases the instance lock
  log_guard.reset();   // flushes the log
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // "--version" alone prints the name and version and does nothing else;
  // with any other argument it is an ignored argument like every unknown one.
  if (app::is_version_request(args)) {
    std::printf("%.*s %.*s\n", static_cast<int>(base::kProgramName.size()), base::kProgramName.data(),
                static_cast<int>(base::kProgramVersion.size()), base::kProgramVersion.data());
    return 0;
  }
  // Before any thread or allocation of the program's own.
  const bool stream_buffers_kept = base::keep_stream_buffers_mapped();
  base::mark_main_thread();
  auto result = run(args, stream_buffers_kept);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
