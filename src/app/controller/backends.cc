/*
 * Connects the controller's interfaces to the sign-in code, the device service, the realtime task,
 * the session tasks and the system's opener. The account side hands out a project's services, and
 * a session start later takes the API from the project it is given. Calls that return a task leave
 * the waiting to the caller, whereas sessions and openers are spawned detached and report through
 * event channels or a callback. The account calls share one sign-in object, so they work on the
 * same login state.
 */
#include "app/controller/backends.h"

#include <utility>

#include "app/connection/connection_task.h"
#include "app/connection/terminal_steps.h"
#include "app/controller/controller.h"
#include "app/controller/service_texts.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/signin/iam/scoped_tokens.h"
#include "desktop/service/realtime/ticket.h"


namespace app::controller {

base::Task<ApiResult<norla::v1::MachineList>> NorlaProjectServices::list_machines(std::int64_t page,
                                                                                  std::int64_t page_size) const {
  norla::v1::MachineListQuery query;
  query.page = page;
  query.page_size = page_size;
  co_return co_await api_.list_machines(std::move(query));
}

base::Task<ApiResult<norla::v1::PrivilegeRequestList>> NorlaProjectServices::list_pending_requests(
    std::int64_t page, std::int64_t page_size) const {
  norla::v1::PrivilegeRequestListQuery query;
  query.page = page;
  query.page_size = page_size;
  // The state filter travels in the query, so the page that comes back is passed on without any
  // filtering here.
  query.state = norla::v1::PrivilegeRequestState::pending;
  co_return co_await api_.list_privilege_requests(std::move(query));
}

base::Task<ApiResult<void>> NorlaProjectServices::decide(std::string request_id, bool approve) const {
  // Only the chosen call is made, so the request id is moved once. A denial passes no value for
  // its optional argument, and the content of a successful answer is dropped because callers need
  // only success or the error.
  auto answer = approve ? co_await api_.approve_privilege_request(std::move(request_id))
                        : co_await api_.deny_privilege_request(std::move(request_id), std::nullopt);
  if (!answer) co_return base::make_unexpected(std::move(answer.error()));
  co_return ApiResult<void>{};
}

base::Task<ApiResult<void>> NorlaProjectServices::close_session(std::string session_id) const {
  auto answer = co_await api_.close_session(std::move(session_id));
  if (!answer) co_return base::make_unexpected(std::move(answer.error()));
  co_return ApiResult<void>{};
}

base::Task<bool> LoginAccountServices::has_stored_sign_in() {
  // The guard lives until the result has been computed, so the refresh token is looked at under
  // the state lock. This tells only whether one is held, not whether the service still accepts it.
  auto guard = co_await parts_.login->state_lock.lock();
  co_return parts_.login->state.refresh_token.has_value();
}

base::Task<void> LoginAccountServices::sign_in(
    std::function<void(desktop_signin::SignInFinished)> report,
    std::function<void(desktop_signin::SignInBrowserFailed)> browser_failed) {
  // The context takes its own share of the login and the browser. The browser callback travels
  // inside the context, while the report of the finished sign-in is passed separately.
  co_await desktop_signin::sign_in(
      desktop_signin::SignInContext{parts_.login, parts_.browser, std::move(browser_failed)}, std::move(report));
}

base::Task<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>>
LoginAccountServices::check_account() {
  co_return co_await desktop_service::check_account(parts_.login);
}

base::Task<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>>
LoginAccountServices::list_projects(std::string keyword, std::uint32_t page) {
  co_return co_await desktop_service::list_projects(parts_.login, std::move(keyword), page);
}

base::Task<base::Result<ProjectRow, desktop_signin::AccountError>> LoginAccountServices::obtain_project_token(
    std::string project_id) {
  // Only the project row goes back to the caller; the rest of the obtained token is not part of
  // the result.
  auto token = co_await desktop_signin::obtain_scoped_token(*parts_.login, std::move(project_id));
  if (!token) co_return base::make_unexpected(std::move(token.error()));
  co_return std::move(token->project);
}

// The user is told what the sign-out could not finish, not only the log.
base::Task<SignOutWarnings> LoginAccountServices::sign_out() {
  // There is no error branch: what could not be finished arrives as two flags, a credential that
  // was kept and a token that was not revoked, and both are passed on.
  auto outcome = co_await desktop_signin::sign_out(*parts_.login);
  co_return SignOutWarnings{outcome.credential_kept, outcome.not_revoked};
}

std::shared_ptr<const ProjectServices> LoginAccountServices::project(std::string project_id) {
  // Each call builds a new object for the one project id, while the HTTP client and the login are
  // shared with the others. The connector must be set, as it is dereferenced here.
  return std::make_shared<NorlaProjectServices>(
      desktop_service::NorlaApi(parts_.connector->http, parts_.config.norla_api, parts_.login, std::move(project_id)));
}

base::Receiver<desktop_service::realtime::RealtimeEvent> LoginAccountServices::spawn_realtime(std::string project_id) {
  // The task gets both event bus settings, the realtime one and the API one, and shares the login;
  // the caller follows it through the returned receiver.
  return desktop_service::realtime::spawn_project_realtime(parts_.executor, parts_.config.eventbus_realtime,
                                                         parts_.config.eventbus_api, std::move(project_id),
                                                         parts_.login, *parts_.connector);
}

SharedCanvases RuntimeSessionTasks::make_canvases() { return std::make_shared<desktop::session::CanvasMap>(); }

namespace {

// A session started for a project that cannot reach the device service.
UserError no_service_access() {
  return UserError::with_str(kCannotConnect, "the project gives no access to the device service");
}

}  // namespace

void RuntimeSessionTasks::start_desktop_connection(DesktopConnectionStart start) {
  // The channels are put together before the project is checked, because the refusal below is
  // reported through the same event sender that a running connection would use.
  connection::ConnectionChannels channels{std::move(start.canvases), std::move(start.event_loop),
                                          std::move(start.events), std::move(start.host_events)};
  // A missing project and a project without an API end the same way: the receiver sees Connecting,
  // then Failed, and no task is started.
  const desktop_service::NorlaApi* api = start.project ? start.project->api() : nullptr;
  if (!api) {
    channels.events.send_now(connection_event::Connecting{});
    channels.events.send_now(connection_event::Failed{
        no_service_access()});
    return;
  }
  // The services are passed without a move because this object needs them again for the next
  // session it starts.
  auto steps = std::make_shared<connection::ServiceSteps>(*api, std::move(start.machine_id), std::move(start.account),
                                                          start.machine_key, services_);
  base::spawn_detached(executor_, connection::run_desktop_connection(std::move(steps), std::move(channels)));
}

void RuntimeSessionTasks::start_terminal(TerminalStart start) {
  // As for a desktop connection, the refusal is sent as two events on the terminal's own channel,
  // and returning then releases the sender and the input receiver held in the start data.
  const desktop_service::NorlaApi* api = start.project ? start.project->api() : nullptr;
  if (!api) {
    start.events.send_now(terminal_event::Connecting{});
    start.events.send_now(terminal_event::Failed{
        no_service_access()});
    return;
  }
  // The machine id is copied here because the connection task below takes it by move; moving it at
  // this point would leave that task without it. The steps also receive the executor, which they
  // need for their port forwarding.
  auto steps = std::make_shared<connection::ServiceTerminalSteps>(executor_, *api, start.machine_id,
                                                                  start.machine_key, services_);
  // The task owns its steps and channels, so this object may be destroyed as soon as the call
  // returns while the terminal runs on.
  base::spawn_detached(executor_, connection::run_terminal_connection(
                                      std::move(steps), std::move(start.machine_id),
                                      connection::TerminalChannels{std::move(start.events), std::move(start.input)}));
}

namespace {

constexpr std::string_view kBrowserNotOpened = "无法打开浏览器";
constexpr std::string_view kFolderNotOpened = "无法打开文件夹";

// A failure is logged and shown: never taken for an opened address.
base::Task<void> open_with_browser(std::shared_ptr<platform::Browser> browser, std::string url,
                                   DesktopOpener::ReportFailure report) {
  // The browser is held by value in this coroutine, so it stays alive while the opening is
  // awaited, even if the opener that spawned the task is gone.
  auto opened = co_await browser->open(std::move(url));
  if (opened) co_return;
  // The log line comes first because the report moves the error text away. An empty callback is
  // allowed and leaves the log as the only trace.
  base::log::warn(kLogTarget, "the address could not be opened", {{"error", opened.error()}});
  if (report) report(UserError::with_string(kBrowserNotOpened, std::move(opened.error())));
}

base::Task<void> open_with_file_manager(std::filesystem::path dir, DesktopOpener::ReportFailure report) {
  // Folders bypass the browser object, so no share of it is needed here; a failure takes the same
  // path of log first, then report.
  auto opened = co_await platform::open_folder(std::move(dir));
  if (opened) co_return;
  base::log::warn(kLogTarget, "the folder could not be opened", {{"error", opened.error()}});
  if (report) report(UserError::with_string(kFolderNotOpened, std::move(opened.error())));
}

}  // namespace

void DesktopOpener::open_url(std::string url) {
  // The browser and the callback are copied into the task, which therefore does not refer to this
  // object. The call returns at once, and a failure shows up only through the log and the
  // callback.
  base::spawn_detached(executor_, open_with_browser(browser_, std::move(url), report_));
}

void DesktopOpener::open_directory(std::filesystem::path dir) {
  // Each folder gets its own detached task, so several requests are not queued behind one another
  // here.
  base::spawn_detached(executor_, open_with_file_manager(std::move(dir), report_));
}

}  // namespace app::controller
