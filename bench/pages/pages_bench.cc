// The page windows in the browser: from launching it to the first page's
// "ready" (against starting a process that does nothing), and a panel state
// of 1,000 machines from the host's call to the DOM that shows it (against a
// script round trip that changes nothing).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/bindings/embedded_documents.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "platform/webview/chromium_page_windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using namespace std::chrono_literals;

// A private profile for one browser, gone with the value.
struct Profile {
  Profile() {
    char tmpl[] = "/tmp/norla-pages-bench-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    fs::create_directories(dir / "profile");
    fs::create_directories(dir / "config");
  }
  ~Profile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// The first "ready" a page posted.
struct ReadyWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  webview::PageMessageSink sink() {
    return [this](webview::PageWindowId, std::string text) {
      if (text.find(R"("type":"ready")") == std::string::npos) return;
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ready; });
  }
};

webview::ChromiumPageWindowsOptions options(const Profile& profile, ReadyWaiter& waiter) {
  webview::ChromiumPageWindowsOptions o;
  o.browser.user_data_dir = profile.dir / "profile";
  o.browser.config_home = profile.dir / "config";
  o.browser.window_class = "NorlaPagesBench";
  if (geteuid() == 0) o.browser.extra_arguments = {"--no-sandbox", "--test-type"};
  o.documents = std::make_shared<app::bindings::EmbeddedDocuments>();
  o.content_security_policy = std::string(app::bindings::kPagesContentSecurityPolicy);
  o.on_message = waiter.sink();
  return o;
}

void BM_LaunchToFirstReady(benchmark::State& state) {
  int failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Profile profile;
    ReadyWaiter waiter;
    auto o = options(profile, waiter);
    state.ResumeTiming();

    auto host = webview::ChromiumPageWindows::start(std::move(o));
    std::unique_ptr<webview::PageWindow> panel;
    if (host) {
      if (auto opened = (*host)->open(webview::PageKind::panel())) panel = std::move(*opened);
    }
    failures += !(panel && waiter.wait(30s));

    state.PauseTiming();
    panel.reset();
    if (host) host->reset();
    state.ResumeTiming();
  }
  state.counters["failures"] = failures;
}
BENCHMARK(BM_LaunchToFirstReady)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(static_cast<int>(bench::bench_size(9, 1)));

void BM_StartTrue(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  }
}
// Run as often as the launch, so that the two pair up.
BENCHMARK(BM_StartTrue)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(static_cast<int>(bench::bench_size(9, 1)));

// One browser with the panel page, ready, for the state cases.
struct ReadyPanel {
  ReadyPanel() {
    auto started = webview::ChromiumPageWindows::start(options(profile, waiter));
    if (!started) return;
    host = std::move(*started);
    auto opened = host->open(webview::PageKind::panel());
    if (!opened) return;
    panel = std::move(*opened);
    if (!waiter.wait(30s)) return;
    panel->on_ready();
  }
  ~ReadyPanel() {
    panel.reset();
    host.reset();
  }
  bool ok() const { return panel && panel->ready(); }

  Profile profile;
  ReadyWaiter waiter;
  std::unique_ptr<webview::ChromiumPageWindows> host;
  std::unique_ptr<webview::PageWindow> panel;
};

// A signed-in panel listing `count` machines; `connected` changes every row.
nlohmann::json panel_state(int count, bool connected) {
  nlohmann::json machines = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    machines.push_back({{"id", "0b7b6f1e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n},
                        {"name", "machine-" + n},
                        {"hostname", "machine-" + n + ".lan"},
                        {"online", true},
                        {"desktop", true},
                        {"terminal", true},
                        {"connection", {{"state", connected ? "connected" : "idle"}}},
                        {"applications", nullptr},
                        {"windows", nlohmann::json::array()},
                        {"terminals", nlohmann::json::array()},
                        {"launching", nullptr},
                        {"ssh_agent", {{"enabled", false}, {"state", {{"state", "waiting"}}}}},
                        {"forwards", nlohmann::json::array()},
                        {"notice", nullptr}});
  }
  return {{"version", "0.1.4"},
          {"account", {{"phase", "usable"}, {"name", "Ada"}, {"email", "ada@example.com"}}},
          {"notice", nullptr},
          {"project", {{"id", "p1"}, {"name", "研发环境"}}},
          {"selecting", nullptr},
          {"projects",
           {{"keyword", ""}, {"loaded", true}, {"loading", false}, {"has_more", false}, {"error", nullptr},
            {"items", nlohmann::json::array()}}},
          {"machines", std::move(machines)},
          {"machines_error", nullptr},
          {"update", {{"state", "idle"}}},
          {"transfers", nlohmann::json::array()}};
}

// Evaluations of one page run in the order they were sent, so the count read
// back comes after the state's rendering.
void BM_PanelStateOf1000Machines(benchmark::State& state) {
  ReadyPanel p;
  if (!p.ok()) {
    state.SkipWithError("the panel did not come up");
    return;
  }
  const int count = 1000;
  const nlohmann::json states[2] = {panel_state(count, false), panel_state(count, true)};
  // The rows and how many of them show the new state's connection.
  const std::string read_back =
      "[document.querySelectorAll('.row').length, document.querySelectorAll('.status.connected').length]";
  // The list is built once; each step changes every row.
  p.panel->show(states[0]);
  int failures = !p.host->evaluate_for_testing(p.panel->id(), read_back, 30s);
  bool connected = false;
  for (auto _ : state) {
    connected = !connected;
    p.panel->show(states[connected ? 1 : 0]);
    auto shown = p.host->evaluate_for_testing(p.panel->id(), read_back, 30s);
    failures += !(shown && *shown == nlohmann::json::array({count, connected ? count : 0}));
  }
  state.counters["failures"] = failures;
}
BENCHMARK(BM_PanelStateOf1000Machines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageRoundTrip(benchmark::State& state) {
  ReadyPanel p;
  if (!p.ok()) {
    state.SkipWithError("the panel did not come up");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.host->evaluate_for_testing(p.panel->id(), "1", 30s));
}
BENCHMARK(BM_PageRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_LaunchToFirstReady", "BM_StartTrue");
NORLA_BENCH_RATIO("BM_PanelStateOf1000Machines", "BM_PageRoundTrip");
NORLA_BENCH_MAIN();
