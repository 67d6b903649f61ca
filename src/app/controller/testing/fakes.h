#pragma once

// Test-only: scripted neighbours of the controller and a recorder of the
// events it sends to the event loop.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/controller.h"
#include "app/controller/neighbours.h"
#include "base/oneshot.h"

namespace app::controller::testing {

// The calls of one kind made to a fake: each waits for its answer, or gets
// the standing answer at once when one is set.
template <typename T>
class Calls {
 public:
  void answer_with(T value) { standing_ = std::move(value); }
  void stop_answering() { standing_.reset(); }
  std::size_t count() const { return args_.size(); }
  const std::vector<std::string>& args() const { return args_; }
  // Answers the call with that index (in call order); false when it was
  // answered already or has ended.
  bool reply(std::size_t index, T value) {
    auto it = waiting_.find(index);
    if (it == waiting_.end()) return false;
    auto tx = std::move(it->second);
    waiting_.erase(it);
    return tx.send(std::move(value));
  }
  std::size_t waiting() const { return waiting_.size(); }

  base::Task<T> call(std::string arg) {
    std::size_t index = args_.size();
    args_.push_back(std::move(arg));
    if (standing_) co_return *standing_;
    auto [tx, rx] = base::reply_channel<T>();
    waiting_.emplace(index, std::move(tx));
    auto v = co_await rx.recv();
    if (!v) throw std::runtime_error("a fake's call was dropped");
    co_return std::move(*v);
  }

 private:
  std::optional<T> standing_;
  std::vector<std::string> args_;
  std::map<std::size_t, base::ReplySender<T>> waiting_;
};

class FakeProjectServices final : public ProjectServices {
 public:
  explicit FakeProjectServices(std::string id) : id_(std::move(id)) {}
  const std::string& project_id() const override { return id_; }
  const desktop_service::NorlaApi* api() const override { return nullptr; }
  base::Task<ApiResult<norla::v1::MachineList>> list_machines(std::int64_t page, std::int64_t) const override {
    machine_pages.push_back(page);
    if (hold_machines) co_await held_machines.call(std::to_string(page));
    co_return machines(page);
  }
  base::Task<ApiResult<norla::v1::PrivilegeRequestList>> list_pending_requests(std::int64_t page,
                                                                               std::int64_t) const override {
    request_pages.push_back(page);
    co_return requests(page);
  }
  base::Task<ApiResult<void>> decide(std::string request_id, bool approve) const override {
    co_return co_await decisions.call((approve ? "approve " : "deny ") + request_id);
  }
  base::Task<ApiResult<void>> close_session(std::string session_id) const override {
    co_return co_await closes.call(std::move(session_id));
  }

  // Page answers; by default every listing is empty.
  std::function<ApiResult<norla::v1::MachineList>(std::int64_t)> machines = [](std::int64_t) {
    return ApiResult<norla::v1::MachineList>(norla::v1::MachineList{});
  };
  std::function<ApiResult<norla::v1::PrivilegeRequestList>(std::int64_t)> requests = [](std::int64_t) {
    return ApiResult<norla::v1::PrivilegeRequestList>(norla::v1::PrivilegeRequestList{});
  };
  // While set, every machine page waits until the test answers it.
  bool hold_machines = false;
  mutable Calls<bool> held_machines;
  mutable std::vector<std::int64_t> machine_pages;
  mutable std::vector<std::int64_t> request_pages;
  mutable Calls<ApiResult<void>> decisions;
  mutable Calls<ApiResult<void>> closes;

 private:
  std::string id_;
};

class FakeAccountServices final : public AccountServices {
 public:
  base::Task<bool> has_stored_sign_in() override { co_return stored; }
  base::Task<void> sign_in(std::function<void(desktop_signin::SignInFinished)> report,
                           std::function<void(desktop_signin::SignInBrowserFailed)> browser_failed) override;
  base::Task<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>> check_account() override {
    co_return co_await checks.call("");
  }
  base::Task<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>> list_projects(
      std::string keyword, std::uint32_t page) override {
    co_return co_await project_pages.call(keyword + "#" + std::to_string(page));
  }
  base::Task<base::Result<ProjectRow, desktop_signin::AccountError>> obtain_project_token(
      std::string project_id) override {
    co_return co_await tokens.call(std::move(project_id));
  }
  base::Task<SignOutWarnings> sign_out() override {
    ++sign_outs;
    co_return sign_out_warnings;
  }
  std::shared_ptr<const ProjectServices> project(std::string project_id) override;
  base::Receiver<desktop_service::realtime::RealtimeEvent> spawn_realtime(std::string project_id) override;

  // Ends the running sign-in with this outcome; false when none runs.
  bool finish_sign_in(desktop_signin::SignInFinished finished);
  // Tells the running sign-in that the browser did not open; false when
  // none runs.
  bool fail_browser(desktop_signin::SignInBrowserFailed failed);

  bool stored = false;
  std::size_t sign_ins = 0;
  std::size_t sign_outs = 0;
  SignOutWarnings sign_out_warnings;  // what the next sign-outs report
  Calls<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>> checks;
  Calls<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>> project_pages;
  Calls<base::Result<ProjectRow, desktop_signin::AccountError>> tokens;
  // The project services handed out, by project id (the last one made).
  std::map<std::string, std::shared_ptr<FakeProjectServices>> projects;
  // Set before `project` is called to script the next project's answers.
  std::function<void(FakeProjectServices&)> prepare_project;
  // The realtime queues handed out, by project id, in order.
  std::vector<std::pair<std::string, base::Sender<desktop_service::realtime::RealtimeEvent>>> realtime;

 private:
  std::optional<base::ReplySender<desktop_signin::SignInFinished>> sign_in_reply_;
  std::function<void(desktop_signin::SignInBrowserFailed)> browser_failed_;
};

class FakeSessionTasks final : public SessionTasks {
 public:
  SharedCanvases make_canvases() override { return nullptr; }
  void start_desktop_connection(DesktopConnectionStart start) override { desktops.push_back(std::move(start)); }
  void start_terminal(TerminalStart start) override { terminals.push_back(std::move(start)); }
  std::vector<DesktopConnectionStart> desktops;
  std::vector<TerminalStart> terminals;
};

class FakeUpdateService final : public UpdateService {
 public:
  base::Task<UpdateCheckResult> check(std::uint64_t last_sequence) override {
    co_return co_await checks.call(std::to_string(last_sequence));
  }
  base::Task<base::Result<void, std::string>> install(Release release,
                                                      std::function<void(UpdateState)> report) override {
    progress = std::move(report);
    co_return co_await installs.call(release.version);
  }
  Calls<UpdateCheckResult> checks;
  Calls<base::Result<void, std::string>> installs;
  std::function<void(UpdateState)> progress;
};

class FakeSshAgentProbe final : public SshAgentProbe {
 public:
  base::Task<bool> probe() override { co_return co_await probes.call(""); }
  Calls<bool> probes;
};

class FakeOpener final : public SystemOpener {
 public:
  void open_url(std::string url) override { urls.push_back(std::move(url)); }
  void open_directory(std::filesystem::path dir) override { dirs.push_back(std::move(dir)); }
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> dirs;
};

// Keeps every event the controller sends; `closed` makes later sends fail.
class EventRecorder {
 public:
  AppEventSink sink();
  std::vector<AppEvent> take();
  std::vector<AppEvent>& events() { return *events_; }
  void close() { *closed_ = true; }
  // The last snapshot sent, also when taken; null when none was.
  const StateSnapshot* last_snapshot() const;
  // How many snapshots were sent, taken ones included.
  std::size_t snapshots() const { return *snapshots_; }

 private:
  std::shared_ptr<std::vector<AppEvent>> events_ = std::make_shared<std::vector<AppEvent>>();
  // Kept across `take`.
  std::shared_ptr<std::optional<StateSnapshot>> last_ = std::make_shared<std::optional<StateSnapshot>>();
  std::shared_ptr<std::size_t> snapshots_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

}  // namespace app::controller::testing
