#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app_event.h"
#include "app/config.h"
#include "app/controller/commands.h"
#include "app/controller/forwarding.h"
#include "app/controller/model.h"
#include "app/controller/neighbours.h"
#include "app/controller/reports.h"
#include "app/controller/snapshot.h"
#include "app/state.h"
#include "base/async.h"
#include "base/queue.h"
#include "base/task.h"

// The application controller: one task that owns the account state, the
// chosen project, the machine table, the island queue, the running desktop
// connections and terminals, the forwarding settings and the update state.
// It carries out the event loop's commands, mostly by starting service
// tasks, applies their reports, saves "state.json", and after every step
// sends the event loop a complete snapshot. It never touches a window.
namespace app::controller {

inline constexpr std::string_view kLogTarget = "marquen_norla_desktop::controller";

// Sends one event to the event loop; false once the loop has ended (the
// event is then dropped).
using AppEventSink = std::function<bool(AppEvent)>;
AppEventSink event_sink(AppProxy proxy);

struct ControllerServices {
  std::shared_ptr<AccountServices> account;
  std::shared_ptr<SessionTasks> sessions;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<SshAgentProbe> ssh_agent;
  std::shared_ptr<SystemOpener> opener;
};

// The receiving ends of the controller's report queues.
struct ControllerReceivers {
  base::Receiver<TaskReport> reports;
  base::Receiver<ConnectionReport> connections;
  base::Receiver<TerminalReport> terminals;
};

struct DesktopConnection {
  std::optional<std::string> session_id;
  base::Sender<HostEvent> host_events;
  SessionKey key{};
};

struct TerminalSlot {
  std::string machine_id;
  base::Sender<TerminalInput> input;
  bool finished = false;
};

// "https://" + link name + "." + domain + path, where the link name is the
// project's slug (its id when the slug is empty) and must be one host-name
// label; nothing when it is not.
std::optional<std::string> console_link(const ProjectRow& project, std::string_view project_domain,
                                        std::string_view path);
// "/products/norla/machines/" and the machine id, percent-encoded.
std::string machine_page_path(std::string_view machine_id);

class Controller final : private ForwardingOwner {
 public:
  static std::pair<std::unique_ptr<Controller>, ControllerReceivers> create(
      base::Executor executor, AppEventSink events, std::filesystem::path user_dir, Config config, State state,
      ControllerServices services);
  ~Controller() override;

  // The start-up step: the account state from the stored sign-in.
  base::Task<void> start();
  // False after `Quit`.
  base::Task<bool> handle_command(ControllerCommand command);
  void handle_task_report(TaskReport report);
  void handle_connection_report(ConnectionReport report);
  // Asks every desktop session to leave; each reports its end as usual.
  void leave_desktop_connections();
  bool has_desktop_connections() const { return !connections_.empty(); }
  void handle_terminal_report(TerminalReport report);
  void handle_realtime_event(desktop_service::realtime::RealtimeEvent event);
  void publish_state();
  StateSnapshot snapshot() const;

  // The realtime receiver while one is present and its queue has not ended.
  base::Receiver<desktop_service::realtime::RealtimeEvent>* realtime();
  void realtime_ended() { realtime_rx_.reset(); }

  const State& state() const { return state_; }

 private:
  Controller(base::Executor executor, AppEventSink events, std::filesystem::path user_dir, Config config,
             State state, ControllerServices services);

  // ForwardingOwner
  std::vector<SessionRef> machine_sessions(const std::string& machine_id) override;
  void send_settings_update(const std::string& machine_id, SessionRef session, SettingsUpdate update) override;
  MachineEntry* listed_machine(const std::string& machine_id) override;
  State& saved_state() override { return state_; }
  void start_ssh_agent_probe() override;

  template <typename T>
  void spawn(base::Task<T> task) {
    base::spawn_detached(executor_, std::move(task));
  }
  void send(AppEvent event) { (void)events_(std::move(event)); }
  ReportTag tag() const;
  bool is_current(const ReportTag& tag) const;

  // Account.
  void start_sign_in();
  void start_account_check();
  void reset_account_state();
  void expire_sign_in();
  void reset_chooser();
  void show_panel_once();
  base::Task<void> sign_out();
  void refresh();

  // Projects.
  void open_project_chooser();
  void search_projects(std::string keyword, std::uint32_t page);
  void choose_project(const std::string& project_id);
  void apply_sign_in_result(report::SignInFinished r);
  void apply_sign_in_waiting(report::SignInWaiting r);
  void apply_account_check(report::AccountChecked r);
  void apply_project_page(report::ProjectPage r);
  void activate_project(report::ProjectTokenReady r);

  // Lists.
  void start_machine_list();
  void start_request_list();
  void apply_machine_list(report::MachinesListed r);
  void apply_request_list(report::PrivilegeRequestsListed r);
  std::string machine_display_name(const std::string& machine_id) const;

  // Links.
  void open_console_page(std::string_view path);

  // Privilege decisions.
  void decide_privilege_request(const std::string& request_id, bool approve);
  void apply_decision(report::DecisionFinished r);
  void dismiss(const std::string& request_id);
  void expired(const std::string& request_id);
  void add_terminal_privilege_prompt(const std::string& machine_id, PromptRoute route, std::uint64_t terminal_id,
                                     const SessionPrompt& prompt);
  void remove_island_entries(const std::string& request_id);

  // Desktop connections.
  void check_machine_registration(const std::string& machine_id);
  void disconnect(const std::string& machine_id);
  void end_session(const std::string& machine_id);
  void end_desktop_connection(const std::string& machine_id);
  void set_machine_connection_state(const std::string& machine_id, ConnectionState state);
  std::optional<std::array<std::uint8_t, 32>> machine_key(const std::string& machine_id) const;

  // Terminals.
  void open_terminal(const std::string& machine_id);
  void close_terminal(std::uint64_t terminal_id);
  void finish_terminal(std::uint64_t terminal_id, TerminalStatus status);
  MachineTerminal* listed_terminal(const std::string& machine_id, std::uint64_t terminal_id);

  // Applications.
  void request_launch(const std::string& machine_id, const std::string& application_id);
  void apply_application_list(const std::string& machine_id, const std::vector<apps::Application>& list);
  void apply_launch_result(const std::string& machine_id, const LaunchResult& result);

  // Updates.
  void check_update();
  void download_update();
  void apply_update_checked(report::UpdateChecked r);

  // Wiring.
  base::Executor executor_;
  AppEventSink events_;
  std::filesystem::path user_dir_;
  Config config_;
  State state_;
  ControllerServices services_;
  base::Sender<TaskReport> reports_;
  base::Sender<ConnectionReport> connection_reports_;
  base::Sender<TerminalReport> terminal_reports_;

  // Account.
  AccountState account_ = account_state::Checking{};
  std::optional<AccountNotice> notice_;
  bool panel_shown_ = false;
  std::optional<base::JoinHandle<void>> sign_in_task_;
  std::uint64_t sign_in_number_ = 0;  // of the last sign-in started
  // Raised whenever the account-bound state is thrown away; reports of
  // tasks started before carry an older value and are dropped.
  std::uint64_t account_epoch_ = 0;

  // Project.
  ProjectChooser chooser_;
  std::optional<ProjectRow> project_;
  std::optional<std::string> pending_project_;
  std::shared_ptr<const ProjectServices> project_context_;
  std::optional<base::Receiver<desktop_service::realtime::RealtimeEvent>> realtime_rx_;

  // Machines.
  std::optional<std::vector<MachineEntry>> machines_;
  std::optional<UserError> machines_error_;
  std::unordered_map<std::string, std::string> machine_keys_;

  // Sessions and terminals.
  std::unordered_map<std::string, DesktopConnection> connections_;
  std::map<std::uint64_t, TerminalSlot> terminals_;
  std::uint64_t next_terminal_id_ = 1;

  std::vector<IslandEntry> island_;
  Forwarding forwarding_{*this};
  UpdateState update_ = update_state::Idle{};
};

// The controller task: the start-up step, then one value at a time from the
// five queues (starting at a random one on every wake-up) with a snapshot
// after each, until `Quit` or the end of the command queue; then it asks the
// desktop sessions to leave and waits at most 2 s for their ends.
base::Task<void> run_controller(std::unique_ptr<Controller> controller,
                                base::Receiver<ControllerCommand> commands, ControllerReceivers receivers);

// The relay of one desktop connection: its events, tagged, to the controller.
base::Task<void> relay_connection_events(std::string machine_id, base::Receiver<ConnectionEvent> events,
                                         base::Sender<ConnectionReport> reports, SessionKey key);
// The relay of one terminal: display events to the event loop, status events
// to both, everything else to the controller.
base::Task<void> relay_terminal_events(AppEventSink loop, base::Receiver<TerminalEvent> events,
                                       base::Sender<TerminalReport> reports, std::uint64_t terminal_id);

}  // namespace app::controller
