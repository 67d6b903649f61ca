/*
 * Keeps the account, project, machine, terminal, privilege request and update state, and changes
 * it from one loop, run_controller. The loop waits for commands, connection, terminal and task
 * reports and realtime events, handles one message at a time, then publishes a copied snapshot to
 * the event loop. Spawned tasks call the services with copies of what they need and send reports
 * back instead of touching the state. Account and project reports carry a tag, connection reports
 * a session key and terminal reports an id, by which late ones are dropped. The channels come from
 * create, which has to run before start.
 */
#include "app/controller/controller.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "app/controller/applications.h"
#include "app/controller/lists.h"
#include "app/controller/service_texts.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/race.h"

namespace app::controller {

namespace {

namespace rt = desktop_service::realtime;

// Merges several lambdas into one visitor by inheriting their call operators. Without a catch-all
// lambda, a variant alternative that has no handler fails to compile, which is how the visits
// below notice a new command or report.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The key tells one desktop connection from a later one to the same machine:
// handle_connection_report compares it before it believes a report.
SessionKey make_session_key() {
  SessionKey key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  // These two lines set the version and variant bits of a random (version 4) UUID and leave the
  // other bits random. In byte 6 the high half becomes 4, so 0xAB turns into 0x4B; in byte 8 the
  // top two bits become 10, so 0xFF turns into 0xBF.
  key[6] = static_cast<std::uint8_t>((key[6] & 0x0F) | 0x40);
  key[8] = static_cast<std::uint8_t>((key[8] & 0x3F) | 0x80);
  return key;
}

// Accepts 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end. A dot is
// refused too, so "a.b" cannot add a level to the host name that console_link builds. The ranges
// are spelled out so that the result does not depend on the locale.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Leaves the unreserved URL characters as they are and writes other bytes as % and two hex digits,
// so "a/b" becomes "a%2Fb". A character outside ASCII is encoded byte by byte.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more gives an index from 0 to 15 in the shift below; a
  // negative char would index before the table.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

AccountTexts texts_of(const desktop_service::AccountSummary& a) { return {a.id, a.email, a.name}; }

// The switch has no default, so a compiler can warn when an enumerator is added. Until it gets a
// case, such a value falls through to deleting.
Restriction restriction_of(desktop_service::AccountRestriction r) {
  switch (r) {
    case desktop_service::AccountRestriction::suspended: return Restriction::suspended;
    case desktop_service::AccountRestriction::banned: return Restriction::banned;
    case desktop_service::AccountRestriction::deleting: break;
  }
  return Restriction::deleting;
}

// Wall-clock milliseconds since the Unix epoch, used as the creation time of a prompt that brings
// none. The system clock can be set back, so this is no measure of elapsed time.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns the sign-in library's account error into the error type the reports carry, so that the
// apply methods can ask is_not_signed_in of account and project failures alike.
template <typename T>
base::Result<T, NorlaApiError> to_api(base::Result<T, desktop_signin::AccountError> r) {
  if (!r) return base::make_unexpected(NorlaApiError(std::move(r.error())));
  return std::move(*r);
}

// The service tasks. Each holds copies of what it needs and reports once.

base::Task<void> run_account_check(std::shared_ptr<AccountServices> account, base::Sender<TaskReport> reports,
                                   ReportTag tag) {
  auto outcome = to_api(co_await account->check_account());
  reports.send_now(report::AccountChecked{std::move(tag), std::move(outcome)});
}

// Keyword and page travel back in the report. apply_project_page needs the keyword to drop results
// of a search the user has replaced, and the page to know whether to start the list anew or append
// to it.
base::Task<void> run_project_search(std::shared_ptr<AccountServices> account, base::Sender<TaskReport> reports,
                                    ReportTag tag, std::string keyword, std::uint32_t page) {
  auto outcome = to_api(co_await account->list_projects(keyword, page));
  reports.send_now(report::ProjectPage{std::move(tag), std::move(keyword), page, std::move(outcome)});
}

// The id is reported beside the outcome because a failure holds no project row, and
// activate_project still has to tell which choice failed.
base::Task<void> run_project_token_task(std::shared_ptr<AccountServices> account,
                                        base::Sender<TaskReport> reports, ReportTag tag, std::string project_id) {
  auto outcome = to_api(co_await account->obtain_project_token(project_id));
  reports.send_now(report::ProjectTokenReady{std::move(tag), std::move(project_id), std::move(outcome)});
}

// Reports through two callbacks: the first when the sign-in has ended, with a notice if it failed,
// the second when the browser did not open and the user needs the address. The number goes into
// the second report so that apply_sign_in_waiting can tell this attempt from an older one.
base::Task<void> run_sign_in(std::shared_ptr<AccountServices> account, base::Sender<TaskReport> reports,
                             std::uint64_t number) {
  co_await account->sign_in(
      [reports](desktop_signin::SignInFinished finished) mutable {
        std::optional<AccountNotice> notice;
        if (finished.failure) notice = AccountNotice{finished.failure->title, finished.failure->detail};
        reports.send_now(report::SignInFinished{std::move(notice)});
      },
      [reports, number](desktop_signin::SignInBrowserFailed failed) mutable {
        reports.send_now(report::SignInWaiting{number, std::move(failed.error), std::move(failed.address)});
      });
}

base::Task<void> run_machine_list(std::shared_ptr<const ProjectServices> project, base::Sender<TaskReport> reports,
                                  ReportTag tag) {
  auto outcome = co_await list_all_machines(*project);
  reports.send_now(report::MachinesListed{std::move(tag), std::move(outcome)});
}

base::Task<void> run_request_list(std::shared_ptr<const ProjectServices> project, base::Sender<TaskReport> reports,
                                  ReportTag tag) {
  auto outcome = co_await list_all_pending_requests(*project);
  reports.send_now(report::PrivilegeRequestsListed{std::move(tag), std::move(outcome)});
}

base::Task<void> run_privilege_decision(std::shared_ptr<const ProjectServices> project,
                                        base::Sender<TaskReport> reports, ReportTag tag, std::string request_id,
                                        bool approve) {
  auto outcome = co_await project->decide(request_id, approve);
  reports.send_now(report::DecisionFinished{std::move(tag), std::move(request_id), std::move(outcome)});
}

// A failure is only logged and nothing is reported back, so the machine's row changes when the
// connection itself reports, not when this call returns.
base::Task<void> close_session_task(std::shared_ptr<const ProjectServices> project, std::string session_id) {
  auto closed = co_await project->close_session(session_id);
  if (!closed) {
    base::log::warn(kLogTarget, "the session was not closed", {{"error", closed.error().text()}});
  }
}

// The report has no tag: whether the local agent can be reached does not depend on the account or
// the project.
base::Task<void> run_ssh_agent_probe(std::shared_ptr<SshAgentProbe> probe, base::Sender<TaskReport> reports) {
  bool reachable = co_await probe->probe();
  reports.send_now(report::SshAgentProbed{reachable});
}

base::Task<void> run_update_check(std::shared_ptr<UpdateService> updates, base::Sender<TaskReport> reports,
                                  std::uint64_t last_sequence) {
  UpdateCheckResult result = co_await updates->check(last_sequence);
  reports.send_now(report::UpdateChecked{std::move(result)});
}

// Installs the release while passing progress on as reports, then asks the event loop to quit. A
// refused quit request counts as a failed update. On success the final report holds no error, and
// handle_task_report then leaves the last progress state in place.
base::Task<void> run_update_install(Release release, std::shared_ptr<UpdateService> updates, AppEventSink loop,
                                    base::Sender<TaskReport> progress, base::Sender<TaskReport> reports) {
  auto installed = co_await updates->install(std::move(release), [progress](UpdateState s) mutable {
    progress.send_now(report::UpdateProgress{std::move(s)});
  });
  std::optional<std::string> error;
  if (!installed) {
    error = std::move(installed.error());
  } else if (!loop(app_event::QuitRequested{})) {
    error = "the event loop has ended";
  }
  progress = {};
  reports.send_now(report::UpdateFinished{std::move(error)});
}

}  // namespace

// The returned flag tells whether the event loop took the event. run_update_install relies on it
// to notice a loop that has ended, while the relay tasks discard it.
AppEventSink event_sink(AppProxy proxy) {
  return [proxy = std::move(proxy)](AppEvent e) { return proxy.send(std::move(e)).has_value(); };
}

// Builds the link from the project's slug, or from its id where the slug is empty, as the first
// label of the host name. Returns nothing if that name is not a valid label. Dots at both ends of
// the domain are stripped, so ".apps." and "apps" give the same host. The path is appended as it
// stands, so the caller has to encode it and begin it with a slash.
std::optional<std::string> console_link(const ProjectRow& project, std::string_view project_domain,
                                        std::string_view path) {
  std::string_view name = project.slug.empty() ? std::string_view(project.id) : std::string_view(project.slug);
  if (!is_dns_label(name)) return std::nullopt;
  std::string_view domain = project_domain;
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return "https://" + std::string(name) + "." + std::string(domain) + std::string(path);
}

// The id is encoded so that a slash or question mark in it stays inside its path segment and
// cannot change which page the link names.
std::string machine_page_path(std::string_view machine_id) {
  return "/products/norla/machines/" + percent_encode(machine_id);
}

// ---- construction and the loop ----

Controller::Controller(base::Executor executor, AppEventSink events, std::filesystem::path user_dir, Config config,
                       State state, ControllerServices services)
    : executor_(std::move(executor)),
      events_(std::move(events)),
      user_dir_(std::move(user_dir)),
      config_(std::move(config)),
      state_(std::move(state)),
      services_(std::move(services)) {}

Controller::~Controller() = default;

// The controller keeps the sending ends and hands copies to the tasks it spawns; the receiving
// ends go to run_controller, which waits on them. The senders are put in after construction, so
// nothing may be spawned before this returns.
std::pair<std::unique_ptr<Controller>, ControllerReceivers> Controller::create(
    base::Executor executor, AppEventSink events, std::filesystem::path user_dir, Config config, State state,
    ControllerServices services) {
  std::unique_ptr<Controller> c(new Controller(std::move(executor), std::move(events), std::move(user_dir),
                                               std::move(config), std::move(state), std::move(services)));
  auto [reports_tx, reports_rx] = base::unbounded<TaskReport>();
  auto [conn_tx, conn_rx] = base::unbounded<ConnectionReport>();
  auto [term_tx, term_rx] = base::unbounded<TerminalReport>();
  c->reports_ = std::move(reports_tx);
  c->connection_reports_ = std::move(conn_tx);
  c->terminal_reports_ = std::move(term_tx);
  return {std::move(c), ControllerReceivers{std::move(reports_rx), std::move(conn_rx), std::move(term_rx)}};
}

// Looks only at whether a sign-in is stored. With one, the panel stays closed while the account is
// checked, and apply_account_check goes on to the project; without one, the panel opens for the
// user to sign in.
base::Task<void> Controller::start() {
  if (!co_await services_.account->has_stored_sign_in()) {
    account_ = account_state::SignedOut{};
    show_panel_once();
  } else {
    account_ = account_state::Checking{};
    start_account_check();
  }
}

// Points into the optional member, so the pointer lasts only until a reset or a change of project
// replaces the receiver. run_controller therefore asks for it again in each round.
base::Receiver<rt::RealtimeEvent>* Controller::realtime() { return realtime_rx_ ? &*realtime_rx_ : nullptr; }

namespace {

// Quitting asks every desktop session to leave and waits for their ends, so
// that the service hears of each leave before the program stops its tasks.
// Bounded: the program waits a little longer than this for the controller.
constexpr auto kQuitLeaveWait = std::chrono::seconds(2);

// Goes on handling connection reports because entries leave connections_ when Ended or Failed is
// handled; without that the loop would not finish. The references stay valid since run_controller
// awaits this call and holds both objects. The caller sets the time limit.
base::Task<void> leave_desktop_sessions(Controller& controller, base::Receiver<ConnectionReport>& reports) {
  controller.leave_desktop_connections();
  while (controller.has_desktop_connections()) {
    auto r = co_await reports.recv();
    if (!r) co_return;
    controller.handle_connection_report(std::move(*r));
  }
}

}  // namespace

// Owns the controller and is the one place that runs its handlers, so the state needs no lock. The
// end of this coroutine is also the end of the controller.
base::Task<void> run_controller(std::unique_ptr<Controller> controller, base::Receiver<ControllerCommand> commands,
                                ControllerReceivers receivers) {
  co_await controller->start();
  controller->publish_state();
  // Waits until a channel is ready without taking a message from it. The waits that lose the race
  // are dropped, and one that had already received would lose its message; the message is taken
  // with try_recv once the winner is known.
  auto wait = [](auto& rx, int index) -> base::Task<int> {
    co_await rx.ready();
    co_return index;
  };
  while (true) {
    int chosen = 0;
    if (auto* realtime = controller->realtime()) {
      auto r = co_await base::race(base::RaceStart::random, wait(commands, 0), wait(receivers.connections, 1),
                                   wait(receivers.terminals, 2), wait(receivers.reports, 3), wait(*realtime, 4));
      // The race gives a variant whose alternatives are all int, so this visit just reads the
      // index, whichever wait won.
      chosen = std::visit([](int i) { return i; }, r);
    } else {
      auto r = co_await base::race(base::RaceStart::random, wait(commands, 0), wait(receivers.connections, 1),
                                   wait(receivers.terminals, 2), wait(receivers.reports, 3));
      chosen = std::visit([](int i) { return i; }, r);
    }
    switch (chosen) {
      case 0: {
        auto command = commands.try_recv();
        if (!command || !co_await controller->handle_command(std::move(*command))) {
          // `Quit`, or every sender gone.
          (void)co_await base::timeout(kQuitLeaveWait, leave_desktop_sessions(*controller, receivers.connections));
          co_return;
        }
        break;
      }
      case 1: {
        auto r = receivers.connections.try_recv();
        // Here continue starts the next round of the while loop without publishing, since nothing
        // has changed. The break further down leaves only the switch and so reaches publish_state.
        if (!r) continue;
        controller->handle_connection_report(std::move(*r));
        break;
      }
      case 2: {
        auto r = receivers.terminals.try_recv();
        if (!r) continue;
        controller->handle_terminal_report(std::move(*r));
        break;
      }
      case 3: {
        auto r = receivers.reports.try_recv();
        if (!r) continue;
        controller->handle_task_report(std::move(*r));
        break;
      }
      default: {
        // The pointer cannot be null: index 4 comes only from the race that included the receiver,
        // and no handler has run since.
        auto e = controller->realtime()->try_recv();
        if (!e) {
          // The realtime task is gone: its branch stays off until another
          // project's connection replaces it.
          if (e.error() == base::TryRecvError::closed) controller->realtime_ended();
          continue;
        }
        controller->handle_realtime_event(std::move(*e));
        break;
      }
    }
    // One snapshot follows each handled message, so a handler only changes the fields and does not
    // publish them itself.
    controller->publish_state();
  }
}

// Returns false for Quit alone, which ends the loop. The visiting lambdas are ordinary functions
// and cannot await, so Quit and SignOut set a flag that is acted on after the visit. While the
// sign-out is awaited the loop handles no other message, so no command or report can change the
// state halfway through it.
base::Task<bool> Controller::handle_command(ControllerCommand command) {
  bool quit = false;
  bool sign_out_now = false;
  std::visit(Overloaded{
                 [&](command::Refresh&) { refresh(); },
                 [&](command::SignIn&) { start_sign_in(); },
                 [&](command::CancelSignIn&) {
                   sign_in_task_.reset();
                   account_ = account_state::SignedOut{};
                   // Only a browser that did not open can have left one.
                   notice_.reset();
                 },
                 [&](command::SignOut&) { sign_out_now = true; },
                 [&](command::RecheckAccount&) {
                   // A usable account stays on show during the recheck, so that its project and
                   // machines do not vanish from view for a moment; the other states give way to
                   // Checking.
                   if (!std::holds_alternative<account_state::Usable>(account_)) account_ = account_state::Checking{};
                   start_account_check();
                 },
                 [&](command::OpenConsole&) { services_.opener->open_url(config_.console); },
                 [&](command::AddMachine&) { open_console_page("/products/norla/machines/new"); },
                 [&](command::OpenMachine& c) { open_console_page(machine_page_path(c.machine_id)); },
                 [&](command::OpenProjects&) { open_project_chooser(); },
                 [&](command::OpenDiagnostics&) { services_.opener->open_directory(user_dir_ / "diagnostics"); },
                 [&](command::RefreshMachines&) {
                   // Cleared by hand because apply_machine_list clears the error only when a
                   // listing succeeds; otherwise the old error would stay visible during the
                   // retry.
                   machines_error_.reset();
                   start_machine_list();
                 },
                 [&](command::SearchProjects& c) {
                   // The keyword is stored before the search starts, since apply_project_page
                   // drops a page whose keyword differs from the stored one.
                   chooser_.keyword = c.keyword;
                   chooser_.loading = true;
                   search_projects(chooser_.keyword, 1);
                 },
                 [&](command::MoreProjects&) {
                   // Without the loading test, two quick requests would ask for the same page and
                   // its rows would be appended twice. The return leaves this lambda, not
                   // handle_command.
                   if (!chooser_.has_more || chooser_.loading) return;
                   chooser_.loading = true;
                   // last_page moves only when a page was applied. If page 3 fails while last_page
                   // is 2, the next request asks for page 3 again and no rows are skipped.
                   search_projects(chooser_.keyword, chooser_.last_page + 1);
                 },
                 [&](command::ChooseProject& c) { choose_project(c.project_id); },
                 [&](command::Connect& c) { check_machine_registration(c.machine_id); },
                 [&](command::Disconnect& c) { disconnect(c.machine_id); },
                 [&](command::EndSession& c) { end_session(c.machine_id); },
                 [&](command::OpenTerminal& c) { open_terminal(c.machine_id); },
                 [&](command::CloseTerminal& c) { close_terminal(c.terminal_id); },
                 [&](command::Launch& c) { request_launch(c.machine_id, c.application_id); },
                 [&](command::SetSshAgent& c) { forwarding_.set_ssh_agent(c.machine_id, c.enabled); },
                 [&](command::AddForward& c) { forwarding_.add_forward_rule(c.machine_id, c.rule); },
                 [&](command::RemoveForward& c) { forwarding_.remove_forward_rule(c.machine_id, c.rule); },
                 [&](command::Approve& c) { decide_privilege_request(c.request_id, true); },
                 [&](command::Deny& c) { decide_privilege_request(c.request_id, false); },
                 [&](command::Dismiss& c) { dismiss(c.request_id); },
                 [&](command::Expired& c) { expired(c.request_id); },
                 [&](command::CheckUpdate&) { check_update(); },
                 [&](command::DownloadUpdate&) { download_update(); },
                 [&](command::Quit&) { quit = true; },
             },
             command);
  if (sign_out_now) co_await sign_out();
  co_return !quit;
}

// Hands each report to its apply method. Those for account and project results check the tag
// themselves, so a new one of that kind needs the same is_current test before it changes anything.
void Controller::handle_task_report(TaskReport report) {
  std::visit(Overloaded{
                 [&](report::SignInFinished& r) { apply_sign_in_result(std::move(r)); },
                 [&](report::SignInWaiting& r) { apply_sign_in_waiting(std::move(r)); },
                 [&](report::AccountChecked& r) { apply_account_check(std::move(r)); },
                 [&](report::ProjectPage& r) { apply_project_page(std::move(r)); },
                 [&](report::ProjectTokenReady& r) { activate_project(std::move(r)); },
                 [&](report::MachinesListed& r) { apply_machine_list(std::move(r)); },
                 [&](report::PrivilegeRequestsListed& r) { apply_request_list(std::move(r)); },
                 [&](report::DecisionFinished& r) { apply_decision(std::move(r)); },
                 [&](report::SshAgentProbed& r) {
                   forwarding_.set_local_agent(r.reachable);
                   if (!machines_) return;
                   // The ids are copied out first, so that machines_ is not being walked while
                   // forwarding_ is called and may reach back into the controller.
                   std::vector<std::string> ids;
                   for (const auto& m : *machines_) {
                     if (m.ssh_agent) ids.push_back(m.id);
                   }
                   for (const auto& id : ids) forwarding_.refresh_agent_status(id);
                 },
                 [&](report::UpdateChecked& r) { apply_update_checked(std::move(r)); },
                 [&](report::UpdateProgress& r) { update_ = std::move(r.state); },
                 [&](report::UpdateFinished& r) {
                   // A report without an error changes nothing here: the install has already asked
                   // the event loop to quit.
                   if (r.error) update_ = update_state::Failed{"更新未完成：" + *r.error};
                 },
             },
             report);
}

void Controller::publish_state() {
  send(app_event::StateChanged{std::make_unique<StateSnapshot>(snapshot())});
}

// Copies the fields, so the event loop can read the snapshot while the controller goes on changing
// its own. The application lists inside the machine rows are shared pointers to constant vectors,
// which keeps the copy cheap.
StateSnapshot Controller::snapshot() const {
  StateSnapshot s;
  s.account = account_;
  s.notice = notice_;
  s.project = project_;
  s.pending_project = pending_project_;
  s.chooser = chooser_;
  s.machines = machines_;
  s.machines_error = machines_error_;
  s.island = island_;
  s.update = update_;
  return s;
}

// Records the account epoch and the active project at the moment a task starts; without a project
// the id is empty.
ReportTag Controller::tag() const {
  return ReportTag{account_epoch_, project_context_ ? project_context_->project_id() : std::string()};
}

// The epoch has to match, and the project too if the tag names one. A task started in epoch 3 is
// stale once reset_account_state has moved the epoch to 4, even if the same project is chosen
// again. A tag with an empty id belongs to an account-wide task and passes within its epoch, with
// or without a project.
bool Controller::is_current(const ReportTag& t) const {
  if (t.account_epoch != account_epoch_) return false;
  if (t.project_id.empty()) return true;
  return project_context_ && project_context_->project_id() == t.project_id;
}

// ---- account ----

void Controller::show_panel_once() {
  // Opens the panel unasked a single time. Where the user has to see something even after that,
  // the code sends ShowPanel directly.
  if (panel_shown_) return;
  panel_shown_ = true;
  send(app_event::ShowPanel{});
}

// Drops a sign-in still running before it starts the next and gives the new one its own number. If
// the user tries twice, a browser failure from attempt 1 arrives when the number is 2, and
// apply_sign_in_waiting ignores it.
void Controller::start_sign_in() {
  sign_in_task_.reset();
  account_ = account_state::SigningIn{};
  notice_.reset();
  sign_in_task_.emplace(base::spawn(executor_, run_sign_in(services_.account, reports_, ++sign_in_number_)));
}

// The tag leaves the project id empty rather than using tag(), because the answer concerns the
// account and not the project that happens to be active.
void Controller::start_account_check() {
  ReportTag t{account_epoch_, {}};
  spawn(run_account_check(services_.account, reports_, std::move(t)));
}

// Repeats whatever step the program is stuck at. Account states that may have changed at the
// service are checked again, and a usable account without a project gets the chooser; signed out,
// signing in and checking are left alone. Notices on the rows are cleared, and the local agent is
// probed only if some machine uses it. The listing at the end does nothing without a project.
void Controller::refresh() {
  if (std::holds_alternative<account_state::NotRegistered>(account_) ||
      std::holds_alternative<account_state::Agreements>(account_) ||
      std::holds_alternative<account_state::Restricted>(account_) ||
      std::holds_alternative<account_state::Unavailable>(account_)) {
    account_ = account_state::Checking{};
    start_account_check();
  } else if (std::holds_alternative<account_state::Usable>(account_) && !project_) {
    open_project_chooser();
  }
  bool any_agent = false;
  if (machines_) {
    for (auto& m : *machines_) {
      m.notice.reset();
      any_agent = any_agent || m.ssh_agent;
    }
  }
  if (any_agent) start_ssh_agent_probe();
  start_machine_list();
}

// Ends what belongs to the current account and project: connections, terminals, lists, realtime
// events and forwarding. It serves a change of project as well as the loss of the account, so
// account_, notice_, project_, chooser_ and the saved state are left to the callers. The epoch
// goes up so that reports of tasks already running fail is_current.
void Controller::reset_account_state() {
  ++account_epoch_;
  for (auto& [machine_id, c] : connections_) {
    // Leave and the notice to the event loop go out before the map is cleared, as the sender and
    // the key live in the entry. Later reports from this connection find no entry and are dropped,
    // so its end has to be announced here.
    c.host_events.send_now(host_event::Leave{});
    send(app_event::SessionEnded{machine_id, c.key});
  }
  connections_.clear();
  for (auto& [id, t] : terminals_) {
    t.input.send_now(terminal_input::Close{});
    send(app_event::TerminalClosed{id});
  }
  terminals_.clear();
  project_context_.reset();
  // A choice on its way belongs to the account that made it.
  pending_project_.reset();
  // Without a receiver, realtime() returns null and run_controller leaves that branch out of its
  // next race.
  realtime_rx_.reset();
  machines_.reset();
  machines_error_.reset();
  island_.clear();
  forwarding_.clear();
}

void Controller::reset_chooser() { chooser_ = ProjectChooser{}; }

// The saved project id is kept, unlike in sign_out, so signing in again leads back to the same
// project. The panel is forced open only if a project was active; reading that after the reset is
// fine because reset_account_state does not touch project_.
void Controller::expire_sign_in() {
  reset_account_state();
  bool had_project = project_.has_value();
  project_.reset();
  reset_chooser();
  account_ = account_state::SignedOut{};
  notice_ = AccountNotice{"登录已过期", "请重新登录。"};
  if (had_project) send(app_event::ShowPanel{});
}

// Sessions and terminals are told to leave before the services forget the sign-in. The saved
// project goes too, so the next account to sign in does not start with this one's choice. Failures
// come back as warnings and do not stop the sign-out.
base::Task<void> Controller::sign_out() {
  reset_account_state();
  const SignOutWarnings warnings = co_await services_.account->sign_out();
  project_.reset();
  reset_chooser();
  state_.project_id.reset();
  state_.save();
  account_ = account_state::SignedOut{};
  // The panel that asked for the sign-out shows what may outlive it.
  notice_ = sign_out_notice(warnings);
}

// ---- projects ----

void Controller::open_project_chooser() {
  // The old rows stay in the chooser until the first page arrives, when apply_project_page
  // replaces them. The keyword has to be emptied here to match the empty search below, or the page
  // would be dropped.
  chooser_.keyword.clear();
  chooser_.loading = true;
  chooser_.error.reset();
  search_projects("", 1);
}

void Controller::search_projects(std::string keyword, std::uint32_t page) {
  spawn(run_project_search(services_.account, reports_, ReportTag{account_epoch_, {}}, std::move(keyword), page));
}

void Controller::choose_project(const std::string& project_id) {
  if (project_ && project_->id == project_id) {
    // Choosing the current project again also withdraws a choice on its way.
    pending_project_.reset();
    return;
  }
  // Choosing the project already on its way starts no second token task. An empty optional does
  // not equal an id, so a first choice passes.
  if (pending_project_ == project_id) return;
  // The current project stays active until the token is there. activate_project compares the
  // report with this id, so it must be set for the report to be accepted.
  pending_project_ = project_id;
  spawn(run_project_token_task(services_.account, reports_, ReportTag{account_epoch_, {}}, project_id));
}

// Success does not yet mean a usable account, so an account check follows and decides which state
// is shown. With a notice the sign-in failed, and the state goes back to signed out.
void Controller::apply_sign_in_result(report::SignInFinished r) {
  sign_in_task_.reset();
  if (r.notice) {
    account_ = account_state::SignedOut{};
    notice_ = std::move(r.notice);
    return;
  }
  notice_.reset();
  if (!std::holds_alternative<account_state::Usable>(account_)) account_ = account_state::Checking{};
  start_account_check();
  send(app_event::ShowPanel{});
}

void Controller::apply_sign_in_waiting(report::SignInWaiting r) {
  // A sign-in stopped or replaced since has nothing left to open.
  if (!sign_in_task_ || r.sign_in != sign_in_number_) return;
  if (!std::holds_alternative<account_state::SigningIn>(account_)) return;
  account_ = account_state::SigningIn{std::move(r.address)};
  notice_ = AccountNotice{"无法打开浏览器", std::move(r.error)};
  // The address is of no use where nobody sees it.
  send(app_event::ShowPanel{});
}

// A usable account leaves connections, lists and the current project untouched, so a recheck does
// not disturb running sessions. Every other outcome, a failed request included, tears them down
// and shows the state that fits.
void Controller::apply_account_check(report::AccountChecked r) {
  if (!is_current(r.tag)) return;
  if (r.outcome) {
    if (auto* usable = std::get_if<desktop_service::AccountUsable>(&*r.outcome)) {
      account_ = account_state::Usable{texts_of(usable->account)};
      notice_.reset();
      if (!project_) {
        // With a saved project the program goes straight to it and the panel stays closed. If no
        // token can be had for it, activate_project forgets it and opens the chooser instead.
        if (state_.project_id) {
          choose_project(*state_.project_id);
        } else {
          open_project_chooser();
          show_panel_once();
        }
      }
      return;
    }
  }
  // The saved project id survives this, so a later check that finds the account usable returns to
  // the same project.
  reset_account_state();
  // Cleared before expire_sign_in is called, which then sees no project and does not force the
  // panel open; show_panel_once at the end decides about that.
  project_.reset();
  if (!r.outcome) {
    if (is_not_signed_in(r.outcome.error())) {
      expire_sign_in();
    } else {
      account_ = account_state::Unavailable{};
      notice_ = AccountNotice{"无法连接 Marquen", api_error_text(r.outcome.error())};
    }
  } else {
    // AccountUsable has returned above and its handler is empty, but the visit needs one for each
    // alternative.
    std::visit(Overloaded{
                   [&](desktop_service::AccountUsable&) {},
                   [&](desktop_service::AccountNotRegistered&) { account_ = account_state::NotRegistered{}; },
                   [&](desktop_service::AccountAgreementsPending& a) {
                     account_ = account_state::Agreements{texts_of(a.account)};
                   },
                   [&](desktop_service::AccountRestricted& a) {
                     account_ = account_state::Restricted{texts_of(a.account), restriction_of(a.restriction)};
                   },
               },
               *r.outcome);
  }
  show_panel_once();
}

// Adds one page to the chooser. A page for an older keyword is dropped whole, without clearing
// loading, because the newer search is still on its way.
void Controller::apply_project_page(report::ProjectPage r) {
  if (!is_current(r.tag) || r.keyword != chooser_.keyword) return;
  chooser_.loading = false;
  if (!r.outcome) {
    if (is_not_signed_in(r.outcome.error())) {
      expire_sign_in();
    } else {
      chooser_.error = api_error_text(r.outcome.error());
    }
    return;
  }
  desktop_service::ProjectPage& page = *r.outcome;
  // The first page starts the list anew, and it must do so before the rows are counted, or
  // has_more would include the previous search.
  if (r.page == 1) chooser_.projects.clear();
  // The rows after this page, counted before they are appended. With 20 rows shown, 20 more in the
  // page and a total of 45, 40 is less than 45 and there is more to fetch.
  std::uint64_t rows = chooser_.projects.size() + page.entries.size();
  if (page.total_count) {
    chooser_.has_more = rows < *page.total_count;
  } else {
    // Without a total, a full page is taken to mean that more may follow. If the projects end
    // exactly at a page boundary, one further request brings an empty page, and 0 rows against the
    // page size turns has_more off.
    chooser_.has_more = static_cast<std::uint32_t>(page.entries.size()) == page.page_size;
  }
  for (auto& p : page.entries) chooser_.projects.push_back(std::move(p));
  chooser_.loaded = true;
  chooser_.error.reset();
  chooser_.last_page = r.page;
  // Picks the project for the user when there is nothing to choose. An empty keyword and no
  // further pages show that the single row is the whole list and not just the one match of a
  // search; a row without access, an active project or a choice on its way prevents it.
  if (r.page == 1 && chooser_.keyword.empty() && !chooser_.has_more && chooser_.projects.size() == 1 &&
      !chooser_.projects.front().no_access && !project_ && !pending_project_) {
    choose_project(chooser_.projects.front().id);
  }
}

// Switches to the chosen project once its token has arrived, or handles the failure. On failure a
// project that was active before stays active, and the chooser opens.
void Controller::activate_project(report::ProjectTokenReady r) {
  if (!is_current(r.tag)) return;
  // The last choice wins: a token for a project that is no longer the one
  // on its way (nor the chosen one) belongs to a choice the user replaced.
  if (pending_project_ ? *pending_project_ != r.project_id : !(project_ && project_->id == r.project_id)) return;
  if (pending_project_ == r.project_id) pending_project_.reset();
  if (!r.outcome) {
    if (is_not_signed_in(r.outcome.error())) {
      expire_sign_in();
      return;
    }
    // Forgets the saved project only if it is the one that failed, so that the next start does not
    // try it again; another saved choice is kept.
    if (state_.project_id == r.project_id) {
      state_.project_id.reset();
      state_.save();
    }
    open_project_chooser();
    show_panel_once();
    return;
  }
  state_.project_id = r.project_id;
  state_.save();
  // The project is active already, so only its row is renewed. Going on would end its sessions and
  // terminals for nothing.
  if (project_ && project_->id == r.outcome->id) {
    project_ = std::move(*r.outcome);
    return;
  }
  // Has to come before the assignments below, since it clears the context and the realtime
  // receiver. It also raises the epoch, so the two listings started at the end carry a tag that is
  // still current when they report.
  reset_account_state();
  project_context_ = services_.account->project(r.project_id);
  realtime_rx_.emplace(services_.account->spawn_realtime(r.project_id));
  project_ = std::move(*r.outcome);
  start_machine_list();
  start_request_list();
}

// An event serves as a signal to list again; its contents are not merged into the state.
// Subscribed lists both, which picks up changes made before the subscription was in place.
void Controller::handle_realtime_event(rt::RealtimeEvent event) {
  if (!project_context_) return;
  std::visit(Overloaded{
                 [&](rt::Subscribed&) {
                   start_machine_list();
                   start_request_list();
                 },
                 [&](rt::PrivilegeRequested&) { start_request_list(); },
                 [&](rt::PrivilegeDecided&) { start_request_list(); },
                 [&](rt::ParticipantEnded&) {},
             },
             event);
}

// ---- lists ----

void Controller::start_machine_list() {
  if (!project_context_) return;
  // The task holds its own reference to the project context, so a reset while it runs does not
  // pull the context away; its report then fails the tag test.
  spawn(run_machine_list(project_context_, reports_, tag()));
}

void Controller::start_request_list() {
  if (!project_context_) return;
  spawn(run_request_list(project_context_, reports_, tag()));
}

// A failed listing leaves the rows already shown and is only logged; the error reaches the user
// when there are no rows to show instead.
void Controller::apply_machine_list(report::MachinesListed r) {
  if (!is_current(r.tag)) return;
  if (!r.outcome) {
    if (is_not_signed_in(r.outcome.error())) {
      expire_sign_in();
      return;
    }
    base::log::info(kLogTarget, "the machines were not listed", {{"error", r.outcome.error().text()}});
    if (!machines_) machines_error_ = service_error_to_user_error(r.outcome.error());
    return;
  }
  machines_error_.reset();
  // The keys are rebuilt from the listing, so a machine that is no longer listed has no key and
  // cannot be connected to.
  machine_keys_.clear();
  for (const auto& m : *r.outcome) machine_keys_[m.id.to_string()] = m.public_key;
  // The old rows go into the merge because they hold what this class has set on them, such as
  // connection state, terminals and a launch under way. Pointers from listed_machine do not
  // outlive this assignment.
  machines_ = merge_machine_list(std::move(machines_), *r.outcome, state_);
  // Requests listed before their machine was (the two lists come in either
  // order) name it by its id until now.
  for (auto& e : island_) {
    if (const MachineEntry* m = listed_machine(e.machine_id)) e.machine = m->name;
  }
}

// After a failed listing the entries stay as they were. A successful one is merged into island_
// and does not replace it, since entries raised by sessions and terminals live there too.
void Controller::apply_request_list(report::PrivilegeRequestsListed r) {
  if (!is_current(r.tag)) return;
  if (!r.outcome) {
    if (is_not_signed_in(r.outcome.error())) {
      expire_sign_in();
      return;
    }
    base::log::info(kLogTarget, "the privilege requests were not listed", {{"error", r.outcome.error().text()}});
    return;
  }
  merge_request_list(island_, *r.outcome, [&](const std::string& id) { return machine_display_name(id); });
}

// Falls back to the id while the machine is not listed; apply_machine_list puts the name into the
// island entries later.
std::string Controller::machine_display_name(const std::string& machine_id) const {
  if (machines_) {
    for (const auto& m : *machines_) {
      if (m.id == machine_id) return m.name;
    }
  }
  return machine_id;
}

// The pointer leads into machines_ and is null for an unlisted machine. Use it at once: a new
// listing or a reset replaces the rows, so callers look the machine up again after a call that may
// do either.
MachineEntry* Controller::listed_machine(const std::string& machine_id) {
  if (!machines_) return nullptr;
  for (auto& m : *machines_) {
    if (m.id == machine_id) return &m;
  }
  return nullptr;
}

// ---- links ----

void Controller::open_console_page(std::string_view path) {
  // Console pages belong to a project, so without one nothing opens. A name that fails the label
  // test is logged and opens nothing either.
  if (!project_) return;
  auto link = console_link(*project_, config_.project_domain, path);
  if (!link) {
    base::log::warn(kLogTarget, "the project's link name is not a host name label", {{"project", project_->id}});
    return;
  }
  services_.opener->open_url(std::move(*link));
}

// ---- privilege decisions ----

void Controller::remove_island_entries(const std::string& request_id) {
  std::erase_if(island_, [&](const IslandEntry& e) { return e.id == request_id; });
}

// Sends the user's answer the way the prompt came: into the terminal, into the desktop session, or
// to the service. An entry already being decided is left alone, so a double click sends one
// answer; a failed one may be tried again. The entry stays visible as deciding until
// apply_decision or a PromptClosed from the session removes it.
void Controller::decide_privilege_request(const std::string& request_id, bool approve) {
  auto it = std::find_if(island_.begin(), island_.end(), [&](const IslandEntry& e) { return e.id == request_id; });
  if (it == island_.end() || it->decision.kind == DecisionState::Kind::deciding) return;
  it->decision = DecisionState{DecisionState::Kind::deciding, approve, {}};
  if (it->route == PromptRoute::terminal) {
    if (auto t = terminals_.find(it->terminal_id); t != terminals_.end()) {
      t->second.input.send_now(terminal_input::PrivilegeDecision{request_id, "", approve});
      return;
    }
  } else if (it->route == PromptRoute::session) {
    if (auto c = connections_.find(it->machine_id); c != connections_.end()) {
      c->second.host_events.send_now(host_event::DecidePrivilege{request_id, "", approve});
      return;
    }
  }
  // Also reached when the terminal or session that raised the prompt is gone; the service is then
  // asked directly.
  if (project_context_) spawn(run_privilege_decision(project_context_, reports_, tag(), request_id, approve));
}

void Controller::apply_decision(report::DecisionFinished r) {
  if (!is_current(r.tag)) return;
  if (r.outcome) {
    remove_island_entries(r.request_id);
    return;
  }
  const rest::ServiceError* s = r.outcome.error().service();
  // A 409, the HTTP status for a conflict, is handled like a success: the entry goes, with no
  // error that would invite the user to try again.
  if (s && s->rejected() && s->rejected()->status == 409) {
    remove_island_entries(r.request_id);
    return;
  }
  // The entry may have been removed while the answer was on its way, in which case there is
  // nowhere to show the failure.
  auto it = std::find_if(island_.begin(), island_.end(), [&](const IslandEntry& e) { return e.id == r.request_id; });
  if (it != island_.end()) {
    it->decision = DecisionState{DecisionState::Kind::failed, false, api_error_text(r.outcome.error())};
  }
}

void Controller::dismiss(const std::string& request_id) {
  auto it = std::find_if(island_.begin(), island_.end(), [&](const IslandEntry& e) { return e.id == request_id; });
  // Marked and not erased: the request is still open, and an erased entry would come back as a new
  // one with its next prompt.
  if (it != island_.end()) it->dismissed = true;
}

// Drops the entry at once and then asks the service, so a request that the service still lists can
// return.
void Controller::expired(const std::string& request_id) {
  remove_island_entries(request_id);
  start_request_list();
}

// Serves prompts from terminals and, despite its name, from desktop sessions, which pass terminal
// id 0. A closed prompt removes its entry; a raised one adds an entry or takes over the one with
// the same id.
void Controller::add_terminal_privilege_prompt(const std::string& machine_id, PromptRoute route,
                                               std::uint64_t terminal_id, const SessionPrompt& prompt) {
  if (const auto* closed = std::get_if<PromptClosed>(&prompt)) {
    remove_island_entries(closed->request_id);
    return;
  }
  const auto& raised = std::get<PromptRaised>(prompt);
  // The user could not approve this request, so no entry is made that offers a decision.
  if (!raised.approve_allowed) return;
  IslandEntry e;
  e.route = route;
  e.terminal_id = terminal_id;
  e.id = raised.request_id;
  e.machine_id = machine_id;
  e.machine = machine_display_name(machine_id);
  // A keyring prompt gets a fixed service name, and its command line, remote host and terminal
  // stay empty.
  if (raised.keyring) {
    e.pam_service = "keyring";
  } else {
    e.command_line = raised.command_line;
    e.pam_service = raised.pam_service;
    e.remote_host = raised.remote_host;
    e.tty = raised.tty;
  }
  e.username = raised.username;
  // A creation time of 0 means that none was sent, and the time of arrival is used. For the expiry
  // it is the other way round: 0 is stored when the prompt has none.
  e.created = raised.created_ms != 0 ? raised.created_ms : now_ms();
  e.expires = raised.expires_ms.value_or(0);
  auto it = std::find_if(island_.begin(), island_.end(), [&](const IslandEntry& x) { return x.id == e.id; });
  if (it == island_.end()) {
    island_.push_back(std::move(e));
    return;
  }
  // The prompt now belongs to this session: what the user sees is replaced
  // along with where the decision goes; the decision and dismissal stay.
  e.decision = it->decision;
  e.dismissed = it->dismissed;
  *it = std::move(e);
}

// ---- desktop connections ----

std::optional<std::array<std::uint8_t, 32>> Controller::machine_key(const std::string& machine_id) const {
  // Returns nothing if the machine is not listed, its key is not valid base64 or the decoded key
  // is not exactly 32 bytes. The length test also keeps the copy below within the array.
  auto it = machine_keys_.find(machine_id);
  if (it == machine_keys_.end()) return std::nullopt;
  auto bytes = base::decode_base64(it->second);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void Controller::set_machine_connection_state(const std::string& machine_id, ConnectionState state) {
  if (MachineEntry* m = listed_machine(machine_id)) m->connection = std::move(state);
}

// Does more than its name says: it opens the desktop connection if the machine has a key and none
// is open yet. A missing key shows on the row as a failure; without a project or account texts it
// returns quietly, and request_launch notices that by looking for the entry.
void Controller::check_machine_registration(const std::string& machine_id) {
  if (connections_.contains(machine_id)) return;
  auto key = machine_key(machine_id);
  if (!key) {
    ConnectionState failed{ConnectionState::Kind::failed, {}, UserError::with_str("该机器尚未完成注册。",
                                                                                  "the platform lists no key for the machine")};
    set_machine_connection_state(machine_id, std::move(failed));
    return;
  }
  if (!project_context_) return;
  const AccountTexts* texts = account_texts(account_);
  if (!texts) return;

  SessionKey session_key = make_session_key();
  SharedCanvases canvases = services_.sessions->make_canvases();
  auto [host_tx, host_rx] = base::unbounded<HostEvent>();
  // Sent before the connection starts, so that the event loop knows the key and canvases when the
  // first SessionEvent arrives. The sender is copied here because the original is moved into
  // connections_ further down.
  send(app_event::SessionStarted{machine_id, session_key, host_tx, canvases});
  // Captures copies of the sink, id and key, not the controller, since the connection calls it
  // outside the controller's loop and may outlive this entry.
  EventLoopCallback to_loop = [events = events_, machine_id, session_key](std::shared_ptr<SeamlessEvent> e) {
    (void)events(app_event::SessionEvent{machine_id, session_key, std::move(e)});
  };
  auto [events_tx, events_rx] = base::unbounded<ConnectionEvent>();
  spawn(relay_connection_events(machine_id, std::move(events_rx), connection_reports_, session_key));
  services_.sessions->start_desktop_connection(DesktopConnectionStart{project_context_, machine_id, texts->account,
                                                                      *key, std::move(canvases), std::move(to_loop),
                                                                      std::move(events_tx), std::move(host_rx)});
  // Reports pass through a channel that the loop reads only after this handler, so the entry is in
  // place before the first one is handled. The session id stays empty until Connected brings it.
  connections_.emplace(machine_id, DesktopConnection{std::nullopt, std::move(host_tx), session_key});
  set_machine_connection_state(machine_id, ConnectionState{ConnectionState::Kind::connecting, {}, std::nullopt});
  // Comes after the entry is made, because send_settings_update reaches a session through
  // connections_ and drops the update if it finds none.
  forwarding_.apply_saved_settings(machine_id, SessionRef::desktop());
}

// Only asks the sessions to leave. The entries remain until each connection reports its end, which
// is what leave_desktop_sessions waits for.
void Controller::leave_desktop_connections() {
  for (auto& [machine_id, c] : connections_) c.host_events.send_now(host_event::Leave{});
}

void Controller::disconnect(const std::string& machine_id) {
  if (auto it = connections_.find(machine_id); it != connections_.end()) {
    it->second.host_events.send_now(host_event::Leave{});
  }
}

// Closes the session at the service, whereas disconnect only leaves it. Before the first Connected
// there is no session id, and the command does nothing.
void Controller::end_session(const std::string& machine_id) {
  auto it = connections_.find(machine_id);
  if (it == connections_.end() || !it->second.session_id || !project_context_) return;
  spawn(close_session_task(project_context_, *it->second.session_id));
}

// Removes what hangs on a desktop connection: its entry, the prompts it raised and its forwarding.
// The row's connection state is left to the caller, who knows whether this was a failure or a
// normal end.
void Controller::end_desktop_connection(const std::string& machine_id) {
  if (auto it = connections_.find(machine_id); it != connections_.end()) {
    send(app_event::SessionEnded{machine_id, it->second.key});
    connections_.erase(it);
  }
  std::erase_if(island_,
                [&](const IslandEntry& e) { return e.route == PromptRoute::session && e.machine_id == machine_id; });
  forwarding_.forget_session_forwarding(machine_id, SessionRef::desktop());
}

// Reports wait in a queue, so one may come from a connection that a reset has already removed. If
// the same machine has been connected again since, its entry holds another key, and an old Ended
// does not end the new connection.
void Controller::handle_connection_report(ConnectionReport r) {
  auto it = connections_.find(r.machine_id);
  if (it == connections_.end() || it->second.key != r.key) return;
  // Refers to the report and not to the map's key, which would dangle once end_desktop_connection
  // erases the entry.
  const std::string& machine_id = r.machine_id;
  std::visit(
      Overloaded{
          [&](connection_event::Connecting&) {
            // The session id is kept from the first Connected onwards, so its presence tells a
            // reconnect from a first attempt.
            auto kind = it->second.session_id ? ConnectionState::Kind::reconnecting : ConnectionState::Kind::connecting;
            set_machine_connection_state(machine_id, ConnectionState{kind, {}, std::nullopt});
          },
          [&](connection_event::Connected& c) {
            it->second.session_id = c.session_id;
            // The name is taken at this moment, and the session key goes along so that the event
            // loop can match later notifications and the closing to this source.
            send(app_event::NotificationSourceOpened{machine_id, c.session_id, machine_display_name(machine_id),
                                                     std::move(c.host_events), r.key});
            set_machine_connection_state(machine_id,
                                         ConnectionState{ConnectionState::Kind::connected, c.session_id, std::nullopt});
          },
          [&](connection_event::Retrying&) {
            send(app_event::NotificationSourceClosed{machine_id, r.key});
            set_machine_connection_state(machine_id,
                                         ConnectionState{ConnectionState::Kind::reconnecting, {}, std::nullopt});
            // Suspended and not forgotten, because the same session is expected back; forgetting
            // happens in end_desktop_connection.
            forwarding_.suspend_session_forwarding(machine_id, SessionRef::desktop());
          },
          [&](connection_event::Failed& f) {
            // Erases the entry, so the iterator from above must not be used after this call. The
            // row is looked up on its own below.
            end_desktop_connection(machine_id);
            if (MachineEntry* m = listed_machine(machine_id)) {
              m->connection = ConnectionState{ConnectionState::Kind::failed, {}, std::move(f.error)};
              // A launch waiting for this connection can no longer finish. Left set, it would make
              // request_launch refuse further launches on this machine.
              m->launching.reset();
            }
            // A connection that gives up has often found the machine gone
            // (its agent stopped): the service's listing tells, and the row
            // shows the machine offline rather than the failure.
            start_machine_list();
          },
          [&](connection_event::Ended&) {
            end_desktop_connection(machine_id);
            if (MachineEntry* m = listed_machine(machine_id)) {
              m->connection = ConnectionState{};
              m->launching.reset();
            }
          },
          [&](connection_event::Session& s) {
            if (!s.report) return;
            std::visit(Overloaded{
                           [&](session_report::ApplicationList& l) { apply_application_list(machine_id, l.applications); },
                           [&](session_report::NotificationPosted& n) {
                             send(app_event::NotificationPosted{machine_id, r.key, std::move(n.notification)});
                           },
                           [&](session_report::NotificationWithdrawn& n) {
                             send(app_event::NotificationWithdrawn{machine_id, r.key, n.id});
                           },
                           [&](SessionPrompt& p) {
                             add_terminal_privilege_prompt(machine_id, PromptRoute::session, 0, p);
                           },
                           [&](LaunchResult& l) { apply_launch_result(machine_id, l); },
                           [&](ForwardingReport& f) {
                             forwarding_.manage_forwards(machine_id, SessionRef::desktop(), f);
                           },
                           [&](session_report::Reachability& p) {
                             // Out of reach, the machine shows as reconnecting
                             // until the path is back or the session ends.
                             if (!it->second.session_id) return;
                             // Changes only what the row shows. The session id and the entry stay,
                             // so the row can return to connected without a new Connected event.
                             set_machine_connection_state(
                                 machine_id,
                                 p.reachable ? ConnectionState{ConnectionState::Kind::connected,
                                                               *it->second.session_id, std::nullopt}
                                             : ConnectionState{ConnectionState::Kind::reconnecting, {}, std::nullopt});
                           },
                       },
                       *s.report);
          },
      },
      r.event);
}

// Adds the machine id and key to each event, so that many connections can share one report
// channel. It ends when the connection drops its sender or the controller's receiver is gone.
base::Task<void> relay_connection_events(std::string machine_id, base::Receiver<ConnectionEvent> events,
                                         base::Sender<ConnectionReport> reports, SessionKey key) {
  while (auto e = co_await events.recv()) {
    if (!reports.send_now(ConnectionReport{machine_id, key, std::move(*e)})) co_return;
  }
}

// ---- terminals ----

MachineTerminal* Controller::listed_terminal(const std::string& machine_id, std::uint64_t terminal_id) {
  // Null if either the machine or the terminal is not listed. Like the result of listed_machine,
  // the pointer lasts only until the rows change.
  MachineEntry* m = listed_machine(machine_id);
  if (!m) return nullptr;
  for (auto& t : m->terminals) {
    if (t.id == terminal_id) return &t;
  }
  return nullptr;
}

// A machine can have several terminals at once, each under an id of its own. Without a project or
// a valid key nothing opens.
void Controller::open_terminal(const std::string& machine_id) {
  if (!project_context_) return;
  auto key = machine_key(machine_id);
  if (!key) return;
  // Ids count up and are not reused, so a late report from a closed terminal cannot reach a newer
  // one.
  std::uint64_t id = next_terminal_id_++;
  auto [input_tx, input_rx] = base::unbounded<TerminalInput>();
  auto [events_tx, events_rx] = base::unbounded<TerminalEvent>();
  spawn(relay_terminal_events(events_, std::move(events_rx), terminal_reports_, id));
  // The event loop has to know the terminal before output for this id arrives; the relay above has
  // nothing to pass on until start_terminal runs. It gets a copy of the sender, and the slot below
  // takes the original.
  send(app_event::TerminalOpened{machine_id, machine_display_name(machine_id), input_tx, id});
  services_.sessions->start_terminal(
      TerminalStart{project_context_, *key, machine_id, std::move(events_tx), std::move(input_rx)});
  terminals_.emplace(id, TerminalSlot{machine_id, std::move(input_tx), false});
  if (MachineEntry* m = listed_machine(machine_id)) m->terminals.push_back({id, TerminalStatus{}});
  forwarding_.apply_saved_settings(machine_id, SessionRef::terminal(id));
}

// Removes the terminal at once without waiting for it to confirm. Reports still on their way find
// no slot and are dropped by handle_terminal_report.
void Controller::close_terminal(std::uint64_t terminal_id) {
  auto it = terminals_.find(terminal_id);
  if (it == terminals_.end()) return;
  // Copied because the slot that holds it is erased before the row and the forwarding are cleaned
  // up.
  std::string machine_id = it->second.machine_id;
  it->second.input.send_now(terminal_input::Close{});
  terminals_.erase(it);
  std::erase_if(island_, [&](const IslandEntry& e) {
    return e.route == PromptRoute::terminal && e.terminal_id == terminal_id;
  });
  if (MachineEntry* m = listed_machine(machine_id)) {
    std::erase_if(m->terminals, [&](const MachineTerminal& t) { return t.id == terminal_id; });
  }
  forwarding_.forget_session_forwarding(machine_id, SessionRef::terminal(terminal_id));
}

// For a terminal that has ended but whose last text should stay readable: the slot and the row
// remain, while prompts and forwarding go. Closed or close_terminal removes the rest. The slot
// must exist, as at() throws otherwise; handle_terminal_report has looked it up before.
void Controller::finish_terminal(std::uint64_t terminal_id, TerminalStatus status) {
  TerminalSlot& slot = terminals_.at(terminal_id);
  if (MachineTerminal* t = listed_terminal(slot.machine_id, terminal_id)) t->status = std::move(status);
  std::erase_if(island_, [&](const IslandEntry& e) {
    return e.route == PromptRoute::terminal && e.terminal_id == terminal_id;
  });
  slot.finished = true;
  forwarding_.forget_session_forwarding(slot.machine_id, SessionRef::terminal(terminal_id));
}

void Controller::handle_terminal_report(TerminalReport r) {
  auto it = terminals_.find(r.terminal_id);
  if (it == terminals_.end()) return;
  // A copy, since the Closed handler erases the slot and still needs the id of the machine
  // afterwards.
  std::string machine_id = it->second.machine_id;
  std::uint64_t id = r.terminal_id;
  auto set_status = [&](TerminalStatus s) {
    if (MachineTerminal* t = listed_terminal(machine_id, id)) t->status = std::move(s);
  };
  // The last handler takes whatever is not named, so unlike in the other visits a new kind of
  // terminal event compiles without a handler and is ignored here.
  std::visit(Overloaded{
                 [&](terminal_event::Connecting&) { set_status({TerminalStatus::Kind::connecting, {}}); },
                 [&](terminal_event::Connected&) { set_status({TerminalStatus::Kind::connected, {}}); },
                 [&](terminal_event::Interrupted&) {
                   forwarding_.suspend_session_forwarding(machine_id, SessionRef::terminal(id));
                   set_status({TerminalStatus::Kind::interrupted, {}});
                 },
                 [&](terminal_event::Failed& f) {
                   finish_terminal(id, {TerminalStatus::Kind::text, f.error.text});
                   start_machine_list();  // as for a failed desktop connection
                 },
                 [&](terminal_event::Exited& e) { finish_terminal(id, {TerminalStatus::Kind::text, e.text}); },
                 [&](terminal_event::Closed&) {
                   // The same cleanup as in close_terminal, without the Close message, because
                   // here the terminal itself reports that it is closed.
                   terminals_.erase(id);
                   std::erase_if(island_, [&](const IslandEntry& e) {
                     return e.route == PromptRoute::terminal && e.terminal_id == id;
                   });
                   if (MachineEntry* m = listed_machine(machine_id)) {
                     std::erase_if(m->terminals, [&](const MachineTerminal& t) { return t.id == id; });
                   }
                   forwarding_.forget_session_forwarding(machine_id, SessionRef::terminal(id));
                 },
                 [&](terminal_event::Prompt& p) {
                   add_terminal_privilege_prompt(machine_id, PromptRoute::terminal, id, p.prompt);
                 },
                 [&](terminal_event::Forwarding& f) {
                   forwarding_.manage_forwards(machine_id, SessionRef::terminal(id), f.report);
                 },
                 [&](auto&) {},
             },
             r.event);
}

base::Task<void> relay_terminal_events(AppEventSink loop, base::Receiver<TerminalEvent> events,
                                       base::Sender<TerminalReport> reports, std::uint64_t terminal_id) {
  while (auto e = co_await events.recv()) {
    // Splits the stream: what is to be displayed goes straight to the event loop, so heavy output
    // does not pass through the controller or cause snapshots. Status events go to both, and the
    // rest, such as prompts and forwarding, to the controller alone.
    if (is_display_event(*e)) {
      (void)loop(app_event::TerminalOutput{terminal_id, std::move(*e)});
    } else if (is_status_event(*e)) {
      (void)loop(app_event::TerminalStatus{terminal_id, *e});
      // The event loop was given a copy above, so the event can be moved here.
      if (!reports.send_now(TerminalReport{terminal_id, std::move(*e)})) co_return;
    } else {
      reports.send_now(TerminalReport{terminal_id, std::move(*e)});
    }
  }
}

// ---- forwarding owner ----

std::vector<SessionRef> Controller::machine_sessions(const std::string& machine_id) {
  // Lists the desktop session first, if there is one, then the machine's terminals.
  std::vector<SessionRef> out;
  if (connections_.contains(machine_id)) out.push_back(SessionRef::desktop());
  for (const auto& [id, t] : terminals_) {  // ordered by id
    if (t.machine_id == machine_id) out.push_back(SessionRef::terminal(id));
  }
  return out;
}

// Carries a forwarding update to the one session it is meant for. If that session has ended in the
// meantime, the update is dropped.
void Controller::send_settings_update(const std::string& machine_id, SessionRef session, SettingsUpdate update) {
  if (session.kind == SessionRef::Kind::desktop) {
    if (auto it = connections_.find(machine_id); it != connections_.end()) {
      it->second.host_events.send_now(host_event::Forwarding{forwarding_setting(std::move(update))});
    }
  } else if (auto it = terminals_.find(session.terminal_id); it != terminals_.end()) {
    it->second.input.send_now(terminal_input::Settings{std::move(update)});
  }
}

void Controller::start_ssh_agent_probe() { spawn(run_ssh_agent_probe(services_.ssh_agent, reports_)); }

// ---- applications ----

void Controller::request_launch(const std::string& machine_id, const std::string& application_id) {
  // Allows one launch at a time on a machine. If no desktop connection is open, one is started and
  // the launch is put into its channel straight away, where it waits until the connection reads
  // it.
  MachineEntry* m = listed_machine(machine_id);
  if (!m || m->launching) return;
  m->launching = application_id;
  m->notice.reset();
  if (auto it = connections_.find(machine_id); it != connections_.end()) {
    it->second.host_events.send_now(host_event::LaunchApplication{application_id});
    return;
  }
  check_machine_registration(machine_id);
  // Looked up again because check_machine_registration may have returned without connecting. In
  // that case the launch mark is taken back below, so that the user can try again.
  if (auto it = connections_.find(machine_id); it != connections_.end()) {
    it->second.host_events.send_now(host_event::LaunchApplication{application_id});
    return;
  }
  if (MachineEntry* again = listed_machine(machine_id)) again->launching.reset();
}

void Controller::apply_application_list(const std::string& machine_id, const std::vector<apps::Application>& list) {
  MachineEntry* m = listed_machine(machine_id);
  if (!m) return;
  // Puts a new constant vector in place and does not edit the old one, which snapshots already
  // sent may still share.
  m->applications = std::make_shared<const std::vector<ApplicationEntry>>(launchable_applications(list));
}

void Controller::apply_launch_result(const std::string& machine_id, const LaunchResult& result) {
  MachineEntry* m = listed_machine(machine_id);
  if (!m) return;
  // Clears the mark only for the application it names, so a late result for another one does not
  // end the launch that is under way.
  if (m->launching == result.application_id) m->launching.reset();
  const ApplicationEntry* entry = find_listed_by_id(m->applications.get(), result.application_id);
  std::string name = entry ? entry->label : result.application_id;
  // Success hides the panel, and no notice is needed; request_launch has already cleared the
  // previous one.
  if (std::holds_alternative<LaunchSucceeded>(result.result)) {
    send(app_event::HidePanel{});
    return;
  }
  LaunchNotice notice;
  if (std::holds_alternative<LaunchUnsupported>(result.result)) {
    notice.text = "该会话不支持启动应用";
  } else {
    const auto& status = std::get<virtualdesktop::rpc::RpcError>(result.result);
    // Picks the text for the row by error code; a code without a case gets the general message
    // that the start failed. Code 4 also sets the notice's second field to false, and its text
    // says that the application may still be starting.
    switch (static_cast<int>(status.code)) {
      case 4:
        notice = {name + " 尚未显示窗口，可能仍在启动", false};
        break;
      case 5: notice.text = name + " 已不在该机器上"; break;
      case 7: notice.text = "您没有在该机器上启动应用的权限"; break;
      case 10: notice.text = name + " 启动后立即退出"; break;
      case 14:
        // The reason separates two situations under one code: with INPUT_BUSY somebody else is
        // operating the desktop, otherwise the start is shown as failed.
        notice.text = status.reason == "INPUT_BUSY" ? "其他人员正在操作该桌面，请稍后重试" : name + " 启动失败";
        break;
      default: notice.text = name + " 启动失败"; break;
    }
  }
  m->notice = std::move(notice);
}

// ---- updates ----

void Controller::check_update() {
  // A check or install already under way is not started twice, and its progress is not
  // overwritten. From other states, such as Available or Failed, a new check may begin.
  if (std::holds_alternative<update_state::Checking>(update_) ||
      std::holds_alternative<update_state::Downloading>(update_) ||
      std::holds_alternative<update_state::Verifying>(update_) ||
      std::holds_alternative<update_state::Launching>(update_) ||
      std::holds_alternative<update_state::HandingOver>(update_)) {
    return;
  }
  update_ = update_state::Checking{};
  spawn(run_update_check(services_.updates, reports_, state_.update_sequence));
}

void Controller::download_update() {
  // Works only from Available, which holds the release to install. A second click finds
  // Downloading and does nothing.
  const auto* available = std::get_if<update_state::Available>(&update_);
  if (!available) return;
  // Copied before update_ is assigned, because the assignment destroys the Available value that
  // the pointer leads to.
  Release release = available->release;
  // The length has to be read here, before the release is moved into the task on the next line.
  update_ = update_state::Downloading{0, release.length};
  spawn(run_update_install(std::move(release), services_.updates, events_, reports_, reports_));
}

// A failed check leaves the saved sequence as it was. A successful one stores it first, and the
// next check_update passes it to the update service, also after a restart.
void Controller::apply_update_checked(report::UpdateChecked r) {
  if (!r.result.outcome) {
    update_ = update_state::Failed{std::move(r.result.outcome.error())};
    return;
  }
  state_.update_sequence = r.result.sequence;
  state_.save();
  update_ = std::move(*r.result.outcome);
}

}  // namespace app::controller
