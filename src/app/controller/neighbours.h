#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/controller/model.h"
#include "app/controller/session_types.h"
#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/signin/oidc/sign_in.h"
#include "desktop/service/api/account_queries.h"
#include "desktop/service/api/norla_api.h"
#include "desktop/service/realtime/events.h"
#include "norla/v1/machine.h"
#include "norla/v1/privilege.h"

// The narrow seams through which the controller reaches the services and the
// tasks of other components. Each has a real implementation and a scripted
// fake for tests (`app/controller/testing`).
namespace app::controller {

using desktop_service::ApiResult;
using desktop_service::NorlaApiError;

// The device-service calls of one chosen project. Copies of the pointer go
// to every task; the calls share nothing with the controller's tables.
class ProjectServices {
 public:
  virtual ~ProjectServices() = default;
  virtual const std::string& project_id() const = 0;
  // The API context that session tasks (desktop connections, terminals) use.
  virtual const desktop_service::NorlaApi* api() const = 0;

  virtual base::Task<ApiResult<norla::v1::MachineList>> list_machines(std::int64_t page,
                                                                      std::int64_t page_size) const = 0;
  virtual base::Task<ApiResult<norla::v1::PrivilegeRequestList>> list_pending_requests(
      std::int64_t page, std::int64_t page_size) const = 0;
  // Approves, or denies without a reason.
  virtual base::Task<ApiResult<void>> decide(std::string request_id, bool approve) const = 0;
  virtual base::Task<ApiResult<void>> close_session(std::string session_id) const = 0;
};

// The account side: the sign-in holder and the account service's queries.
class AccountServices {
 public:
  virtual ~AccountServices() = default;
  // Whether a refresh token is stored; waits for the stored sign-in.
  virtual base::Task<bool> has_stored_sign_in() = 0;
  // The browser sign-in; reports once, a stopped task reports nothing.
  // `browser_failed` hears that the browser could not be opened; the sign-in
  // then waits for its address to be opened by hand.
  virtual base::Task<void> sign_in(std::function<void(desktop_signin::SignInFinished)> report,
                                   std::function<void(desktop_signin::SignInBrowserFailed)> browser_failed) = 0;
  virtual base::Task<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>>
  check_account() = 0;
  virtual base::Task<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>> list_projects(
      std::string keyword, std::uint32_t page) = 0;
  virtual base::Task<base::Result<ProjectRow, desktop_signin::AccountError>> obtain_project_token(
      std::string project_id) = 0;
  // Forgets every token, removes the stored sign-in and revokes the refresh
  // token; failures are logged and reported, the sign-out happens in any case.
  virtual base::Task<SignOutWarnings> sign_out() = 0;
  // The device-service calls of a project, bound to this sign-in.
  virtual std::shared_ptr<const ProjectServices> project(std::string project_id) = 0;
  // Starts the realtime task of a project; dropping the receiver ends it.
  virtual base::Receiver<desktop_service::realtime::RealtimeEvent> spawn_realtime(std::string project_id) = 0;
};


// What one desktop connection task is started with.
struct DesktopConnectionStart {
  std::shared_ptr<const ProjectServices> project;
  std::string machine_id;
  std::string account;
  std::array<std::uint8_t, 32> machine_key{};
  SharedCanvases canvases;
  EventLoopCallback event_loop;
  base::Sender<ConnectionEvent> events;
  base::Receiver<HostEvent> host_events;
};

// What one terminal task is started with.
struct TerminalStart {
  std::shared_ptr<const ProjectServices> project;
  std::array<std::uint8_t, 32> machine_key{};
  std::string machine_id;
  base::Sender<TerminalEvent> events;
  base::Receiver<TerminalInput> input;
};

// Starts the session tasks: desktop connections, terminals.
class SessionTasks {
 public:
  virtual ~SessionTasks() = default;
  virtual SharedCanvases make_canvases() = 0;
  // Detached: the task reports on `events` and ends by dropping it.
  virtual void start_desktop_connection(DesktopConnectionStart start) = 0;
  virtual void start_terminal(TerminalStart start) = 0;
};

// The release check's one result.
struct UpdateCheckResult {
  std::uint64_t sequence = 0;
  // A failure before the index was accepted is a text; afterwards the
  // resulting state (UpToDate, Available or Failed).
  base::Result<UpdateState, std::string> outcome;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual base::Task<UpdateCheckResult> check(std::uint64_t last_sequence) = 0;
  // Downloads, verifies, starts and hands over to the installer; reports its
  // stages through `progress` (Downloading, Verifying, Launching, HandingOver).
  virtual base::Task<base::Result<void, std::string>> install(
      Release release, std::function<void(UpdateState)> progress) = 0;
};

// Whether this computer's SSH agent can be opened.
class SshAgentProbe {
 public:
  virtual ~SshAgentProbe() = default;
  virtual base::Task<bool> probe() = 0;
};

// Hands addresses and folders to the desktop; never waits for the program.
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  virtual void open_url(std::string url) = 0;
  virtual void open_directory(std::filesystem::path dir) = 0;
};

}  // namespace app::controller
