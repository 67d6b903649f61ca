/*
 * Assembles the services the controller depends on and then starts the controller as a task on the
 * runtime. The account services, the opener and the default update service are built over the
 * shared clients, the configuration and one common browser object. The caller passes the finished
 * services to the start function, which ties the controller to a new command queue. The sending
 * end and the task handle go back to the caller, while the receiving end moves into the task.
 */
#include "app/startup/controller_start.h"

#include "app/controller/backends.h"
#include "app/controller/service_texts.h"
#include "app/startup/release_updates.h"
#include "marquen/install/pipes.h"
#include "app/startup/ssh_agent_probe.h"
#include "platform/browser/browser.h"

namespace app::startup {

namespace {

// When the program is built without session tasks, their requests end at
// once and the user is told why.
constexpr std::string_view kNoSessions = "this program cannot open sessions";

// Stands in for the session component by answering a request with events sent before the call
// returns, so the requester gets a definite end and does not wait for a connection.
class WithoutSessions final : public controller::SessionTasks {
 public:
  // There is no canvas to share without sessions, so callers get a null pointer.
  controller::SharedCanvases make_canvases() override { return nullptr; }
  void start_desktop_connection(controller::DesktopConnectionStart start) override {
    // Connecting goes out before Failed, so the receiver sees an attempt begin and then end with
    // its reason.
    start.events.send_now(controller::connection_event::Connecting{});
    start.events.send_now(controller::connection_event::Failed{
        UserError::with_str(controller::kCannotConnect, kNoSessions)});
  }
  void start_terminal(controller::TerminalStart start) override {
    start.events.send_now(controller::terminal_event::Connecting{});
    start.events.send_now(controller::terminal_event::Failed{
        UserError::with_str(controller::kCannotConnect, kNoSessions)});
  }
};

}  // namespace

controller::ControllerServices controller_services(const base::Executor& executor, const SharedClients& clients,
                                                   const Config& config,
                                                   std::shared_ptr<controller::SessionTasks> sessions,
                                                   std::shared_ptr<controller::UpdateService> updates,
                                                   controller::DesktopOpener::ReportFailure report_failure) {
  // The account services get a copy of this pointer and the opener takes the last one by move, so
  // the opener has to be built after them.
  std::shared_ptr<platform::Browser> browser = platform::system_browser();
  controller::ControllerServices services;
  services.account = std::make_shared<controller::LoginAccountServices>(
      controller::AccountBackendParts{executor, clients.login, clients.connector, config, browser});
  services.sessions = sessions ? std::move(sessions) : std::make_shared<WithoutSessions>();
  // The release check is set up only when no replacement was given, which also avoids reading the
  // system's version needlessly.
  if (!updates) {
    auto check = release_check_setup(clients, config);
    // Reads the client and keys out of `check`, so it must run before `check` is moved below.
    // Without a per-user directory the installer gets an empty path.
    auto install = update_setup(check, marquen::install::user_directory().value_or(std::filesystem::path()));
    updates = std::make_shared<ReleaseUpdates>(std::move(check), std::move(install));
  }
  services.updates = std::move(updates);
  services.ssh_agent = std::make_shared<LocalSshAgentProbe>();
  services.opener =
      std::make_shared<controller::DesktopOpener>(executor, std::move(browser), std::move(report_failure));
  return services;
}

RunningController start_controller(base::Runtime& runtime, const AppProxy& proxy, std::filesystem::path user_dir,
                                   Config config, State state, controller::ControllerServices services) {
  // The queue is unbounded, so commands can be queued before the task first runs.
  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  auto [controller, receivers] =
      controller::Controller::create(runtime.executor(), controller::event_sink(proxy), std::move(user_dir),
                                     std::move(config), std::move(state), std::move(services));
  // The controller and its receivers move into the task, which owns them from here on; the caller
  // reaches the controller through the command sender.
  auto task = runtime.spawn(
      controller::run_controller(std::move(controller), std::move(command_rx), std::move(receivers)));
  return RunningController{std::move(commands), std::move(task)};
}

}  // namespace app::startup
