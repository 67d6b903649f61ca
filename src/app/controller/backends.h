#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "app/connection/service_steps.h"
#include "app/controller/neighbours.h"
#include "app/user_error.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/service/api/norla_api.h"
#include "http/connector.h"
#include "http/http_client.h"
#include "platform/browser/browser.h"

// The real neighbours of the controller that exist in this program: the
// sign-in and account service, the device service of a project, the
// realtime task, the session tasks and the desktop's opener.
namespace app::controller {

// The device-service calls over the API layer of one project.
class NorlaProjectServices final : public ProjectServices {
 public:
  explicit NorlaProjectServices(desktop_service::NorlaApi api) : api_(std::move(api)) {}
  const std::string& project_id() const override { return api_.project_id(); }
  const desktop_service::NorlaApi* api() const override { return &api_; }
  base::Task<ApiResult<norla::v1::MachineList>> list_machines(std::int64_t page,
                                                              std::int64_t page_size) const override;
  base::Task<ApiResult<norla::v1::PrivilegeRequestList>> list_pending_requests(
      std::int64_t page, std::int64_t page_size) const override;
  base::Task<ApiResult<void>> decide(std::string request_id, bool approve) const override;
  base::Task<ApiResult<void>> close_session(std::string session_id) const override;

 private:
  desktop_service::NorlaApi api_;
};

// What the account side is made of: the process's sign-in, the shared HTTP
// client and its network context, the settings and the browser.
struct AccountBackendParts {
  base::Executor executor;
  std::shared_ptr<desktop_signin::Login> login;
  // The shared HTTP client, and TLS and host overrides for the websocket.
  std::shared_ptr<const http::Connector> connector;
  Config config;
  std::shared_ptr<platform::Browser> browser;
};

class LoginAccountServices final : public AccountServices {
 public:
  explicit LoginAccountServices(AccountBackendParts parts) : parts_(std::move(parts)) {}
  base::Task<bool> has_stored_sign_in() override;
  base::Task<void> sign_in(std::function<void(desktop_signin::SignInFinished)> report,
                           std::function<void(desktop_signin::SignInBrowserFailed)> browser_failed) override;
  base::Task<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>> check_account() override;
  base::Task<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>> list_projects(
      std::string keyword, std::uint32_t page) override;
  base::Task<base::Result<ProjectRow, desktop_signin::AccountError>> obtain_project_token(
      std::string project_id) override;
  base::Task<SignOutWarnings> sign_out() override;
  std::shared_ptr<const ProjectServices> project(std::string project_id) override;
  base::Receiver<desktop_service::realtime::RealtimeEvent> spawn_realtime(std::string project_id) override;

 private:
  AccountBackendParts parts_;
};

// Desktop connections and terminals run on the runtime, detached, through
// the device service of their project.
class RuntimeSessionTasks final : public SessionTasks {
 public:
  RuntimeSessionTasks(base::Executor executor, connection::SessionServices services)
      : executor_(std::move(executor)), services_(std::move(services)) {}
  SharedCanvases make_canvases() override;
  void start_desktop_connection(DesktopConnectionStart start) override;
  void start_terminal(TerminalStart start) override;

 private:
  base::Executor executor_;
  connection::SessionServices services_;
};

// Addresses through the browser, folders through the desktop's opener
// ("xdg-open"), each started with an argument vector on a task of its own;
// a failure is logged and shown to the user ("无法打开浏览器",
// "无法打开文件夹").
class DesktopOpener final : public SystemOpener {
 public:
  // Any thread.
  using ReportFailure = std::function<void(UserError)>;

  DesktopOpener(base::Executor executor, std::shared_ptr<platform::Browser> browser, ReportFailure report)
      : executor_(std::move(executor)), browser_(std::move(browser)), report_(std::move(report)) {}
  void open_url(std::string url) override;
  void open_directory(std::filesystem::path dir) override;

 private:
  base::Executor executor_;
  std::shared_ptr<platform::Browser> browser_;
  ReportFailure report_;
};

}  // namespace app::controller
