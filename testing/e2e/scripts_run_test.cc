// scripts/run as a new user meets it, on the test display, driven only from
// outside: its command line; then two runs of it with the built client and
// stand-ins (NORLA_RUN_BUILD, so nothing is built here). The first signs in
// through the login form and uses every feature the stand-in machines show:
// the machine list, a terminal, both clipboard directions, a dropped file,
// Calculator, the machine's files copied out, and the agents' clean stop.
// The second signs in silently with the grants the first left, and sees the
// agents crash. Screenshots of each step are kept beside the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/xdnd/testing/peer_process.h"
#include "testing/agent/desktop_apps.h"
#include "testing/agent/desktop_scene.h"
#include "testing/e2e/desktop_driver.h"

namespace {

using namespace std::chrono_literals;
using app::testing::Process;
using app::testing::TempDir;
using namespace norla_testing::e2e;
namespace agent = norla::testing::agent;

const std::string kArtefacts = NORLA_ARTEFACTS;
const std::string kSourceDir = NORLA_SOURCE_DIR;
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class ScriptsRun : public ::testing::Test {
 protected:
  ScriptsRun() {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // The system browser opener is the login browser, first on PATH.
    std::filesystem::create_directory(home / "bin");
    std::filesystem::create_symlink(kSourceDir + "/testing/oidc/login-browser", home / "bin" / "xdg-open");
    setenv("HOME", home.path().c_str(), 1);  // the keyring keeps its files there
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    desktop = std::make_unique<DesktopBus>();
  }
  // The client's log and the stand-ins' are kept beside the screenshots.
  ~ScriptsRun() override {
    std::ofstream(kArtefacts + "/run-client.jsonl") << client_log();
    std::ofstream(kArtefacts + "/run-standins.jsonl") << standins_log();
    if (script && !script->wait(0ms)) {
      script->signal(SIGINT);
      script->wait(20s);
    }
  }

  std::vector<std::string> environment(bool with_display = true) const {
    std::vector<std::string> env{"HOME=" + home.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
                                 "NORLA_RUN_BUILD=" NORLA_BUILD_DIR,
                                 "NORLA_TEST_LOGIN=test@example.com:norla",
                                 "VK_DRIVER_FILES=" + std::string(kLavapipeIcd),
                                 "VK_ICD_FILENAMES=" + std::string(kLavapipeIcd),
                                 "LD_PRELOAD=" NORLA_PIN_LAVAPIPE};
    if (desktop) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop->address());
    for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "MARQUEN_LOG"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    if (const char* display = std::getenv("DISPLAY"); display && with_display) {
      env.push_back(std::string("DISPLAY=") + display);
    }
    return env;
  }
  std::unique_ptr<Process> scripts_run(std::vector<std::string> args, const std::string& tag,
                                       bool with_display = true) {
    args.insert(args.begin(), kSourceDir + "/scripts/run");
    return std::make_unique<Process>("/bin/bash", args, environment(with_display), home.path(), tag);
  }

  // The run's folder and the client's, as scripts/run makes them.
  std::filesystem::path base() const { return home / "run" / ("norla-run-" + std::to_string(getuid())); }
  std::filesystem::path user_dir() const { return base() / "data/net.marquen.norla-desktop"; }
  std::string client_log() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(user_dir() / "diagnostics", ec)) {
      return app::testing::read_text(e.path());
    }
    return {};
  }
  // Whether the client logged `text` since the last mark.
  bool log_has(const std::string& text) const { return client_log().find(text, log_mark) != std::string::npos; }
  void mark_log() { log_mark = client_log().size(); }
  std::string standins_log() const { return app::testing::read_text(base() / "run/standins.log"); }
  std::string post(const std::string& key) {
    return run("curl -fsS --cacert " + (base() / "run/ca.pem").string() + " -X POST " + printed[key] + " 2>&1");
  }
  void screenshot(const std::string& name) { keep_screenshot(kArtefacts + "/run-" + name + ".png"); }

  // One run of scripts/run: its stand-ins up, the tray and the panel.
  void start(const std::string& tag) {
    script = scripts_run({}, tag);
    ASSERT_TRUE(app::testing::wait_for_text(home / (tag + ".out"), "Ctrl+C ends", 60s)) << script->err();
    printed = lines_of(app::testing::read_text(base() / "run/standins.out"));
    ASSERT_FALSE(printed["agent_stop_url"].empty());
    ASSERT_TRUE(eventually([&] { return desktop->tray_items().size() > trays_before; }, 30s)) << script->err();
    tray = desktop->tray_items()[trays_before];
  }
  void stop_the_run() {
    const auto items = desktop->tray_items().size();
    auto menu = desktop->tray_menu(tray);
    std::int32_t quit = -1;
    ASSERT_TRUE(eventually([&] { return (quit = DesktopBus::menu_item(*menu, "退出")) >= 0; }, 10s));
    DesktopBus::choose(*menu, quit);
    EXPECT_EQ(script->wait(30s), 0) << script->err();
    EXPECT_FALSE(std::filesystem::exists(base() / "run")) << "the run's folder goes with the run";
    trays_before = items;
  }
  std::string show_panel(bool opening = false) {
    std::string panel = norla_testing::e2e::show_panel(*desktop, tray, opening);
    EXPECT_FALSE(panel.empty()) << client_log();
    return panel;
  }
  void launch(const std::string& query) { launch_from_panel(show_panel(), query); }
  // Whether a row of the window is a bar in the accent blue from its left
  // to its right margin (20 pixels each): a finished transfer's.
  bool has_full_bar(const std::string& window) {
    const Rect r = placement(window);
    const std::string rgb = screen_rgb(r);
    if (rgb.size() != static_cast<std::size_t>(r.width) * r.height * 3) return false;
    for (int y = 0; y < r.height; ++y) {
      bool full = true;
      for (int x = 20; x < r.width - 20 && full; x += 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * r.width + x) * 3;
        full = p[2] > 200 && p[0] < 80 && p[1] > 80 && p[1] < 130;
      }
      if (full) return true;
    }
    return false;
  }
  // The success green of a machine row's "在线" dot, or the grey of "离线".
  bool dot_at(const std::string& panel, int x, int y, bool online) {
    Rect w = placement(panel);
    auto px = screen_rgb({w.x + x, w.y + y, 1, 1});
    if (px.size() != 3) return false;
    const int r = static_cast<unsigned char>(px[0]), g = static_cast<unsigned char>(px[1]),
              b = static_cast<unsigned char>(px[2]);
    return online ? g > 140 && r < 120 && b < 140 : std::abs(r - g) < 12 && std::abs(g - b) < 12 && r > 150 && r < 235;
  }

  TempDir home;
  std::unique_ptr<DesktopBus> desktop;
  std::unique_ptr<Process> script;
  std::map<std::string, std::string> printed;
  std::string tray;
  std::size_t trays_before = 0;
  std::size_t log_mark = 0;
};

TEST_F(ScriptsRun, TheCommandLineSaysWhatItTakes) {
  auto help = scripts_run({"--help"}, "help");
  EXPECT_EQ(help->wait(10s), 0);
  EXPECT_NE(help->out().find("usage: scripts/run"), std::string::npos) << help->out();
  EXPECT_NE(help->out().find("--show-panel"), std::string::npos) << "the client's options are listed";

  auto bogus = scripts_run({"--bogus"}, "bogus");
  auto refused = bogus->wait(10s);
  ASSERT_TRUE(refused);
  EXPECT_NE(*refused, 0);
  EXPECT_NE(bogus->err().find("unknown option --bogus"), std::string::npos) << bogus->err();
  EXPECT_NE(bogus->err().find("usage: scripts/run"), std::string::npos);

  const auto started = Clock::now();
  auto headless = scripts_run({}, "headless", false);
  auto stopped = headless->wait(5s);
  ASSERT_TRUE(stopped) << "scripts/run without a display is still running after 5 s";
  EXPECT_NE(*stopped, 0);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_NE(headless->err().find("DISPLAY is not set"), std::string::npos) << headless->err();
  // Nothing was started: no stand-ins' folder, no client window.
  EXPECT_FALSE(std::filesystem::exists(base()));
  EXPECT_TRUE(visible_window_named("Marquen Norla").empty());
}

TEST_F(ScriptsRun, TwoRunsShowEveryFeatureOfTheStandIns) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  const auto test_started = Clock::now();

  // ---- The first run: signed in through the login form.
  ASSERT_NO_FATAL_FAILURE(start("first"));
  // A first start shows the panel by itself.
  ASSERT_TRUE(eventually([&] { return log_has("\"a page is ready\""); }, 30s)) << client_log();
  std::string panel = show_panel(true);
  // "登录", once the page shows it (a click while it is laid out is lost).
  const bool button = eventually([&] { return accent_at(panel, 190, 152); }, 10s);
  screenshot("sign-in");
  ASSERT_TRUE(button) << "no sign-in button\n" << client_log();
  std::this_thread::sleep_for(1s);
  click(panel, 190, 152);
  const bool in = eventually([&] { return signed_in(panel); }, 30s);
  screenshot("signed-in");
  ASSERT_TRUE(in) << "not signed in\n" << client_log() << app::testing::read_text(home / "first.err");

  // Three machines: two online, the offline one last and greyed.
  EXPECT_TRUE(eventually(
      [&] { return dot_at(panel, 304, 70, true) && dot_at(panel, 304, 115, true) && dot_at(panel, 335, 160, false); },
      10s));
  screenshot("machines");

  // Opening the first connects: the agent's windows come up, and its page
  // starts with "新建终端".
  const auto connect_at = Clock::now();
  click(panel, 150, 70);
  std::string text_window = wait_for_window("Norla text window", 30s);
  ASSERT_FALSE(text_window.empty()) << client_log();
  std::printf("connect to first window: %lld ms\n", ms_since(connect_at));
  panel = show_panel();
  screenshot("machine-page");

  // A terminal opens with a prompt and runs what is typed there.
  click(panel, 150, 145);
  std::string terminal;
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream ids(run("xdotool search --onlyvisible --name 'Stand-in machine' 2>/dev/null"));
        std::getline(ids, terminal);
        return !terminal.empty();
      },
      30s))
      << client_log();
  const auto proof = home / "typed-in-the-terminal";
  for (int i = 0; i < 3 && !std::filesystem::exists(proof); ++i) {
    std::this_thread::sleep_for(2s);
    activate(terminal);
    run("xdotool type --delay 40 'touch " + proof.string() + "' && xdotool key Return");
    eventually([&] { return std::filesystem::exists(proof); }, 5s);
  }
  EXPECT_TRUE(std::filesystem::exists(proof)) << "the terminal did not run what was typed";
  screenshot("terminal");

  // Text copied here, pasted there with Ctrl+V: the window shows it.
  const Rect text = placement(text_window);
  const Rect inner{text.x + 4, text.y + 4, 472, 192};
  const std::string pasted = "pasted from the desktop";
  activate(text_window);
  click(text_window, 240, 120);
  run("printf '" + pasted + "' | xclip -i -selection clipboard >/dev/null 2>&1");
  std::this_thread::sleep_for(500ms);
  run("xdotool key ctrl+v");
  EXPECT_TRUE(eventually(
      [&] { return differing_pixels(screen_rgb(inner), agent::DesktopScene::render_text_window(pasted)) < 10; }, 10s))
      << standins_log();
  // Ctrl+C there: the same text here.
  run("xdotool key ctrl+c");
  EXPECT_TRUE(eventually([&] { return run("timeout 5 xclip -o -selection clipboard 2>/dev/null") == pasted; }, 10s));

  // A local file dropped on the text window is received, verified and
  // listed; its transfer ends complete.
  const auto dropped = home / "dropped.txt";
  const std::string dropped_bytes = "a file dropped on the machine\n";
  std::ofstream(dropped) << dropped_bytes;
  {
    platform::xdnd::testing::PeerProcess source({kSourceDir + "/src/platform/xdnd/testing/gtk_peer.py", "source",
                                                 "900", "650", "file://" + dropped.string()});
    auto source_rect = source.ready();
    ASSERT_TRUE(source_rect);
    // The drag's file shows in the island as soon as the drag enters; the
    // island's first window can map under the pointer for a moment, which
    // ends the drag there. The button is held until the island is up, and
    // the drop comes after fresh moves over the text window.
    const int drop_x = text.x + 200, drop_y = text.y + 100;
    platform::xdnd::testing::drag_pointer(source_rect->x + 50, source_rect->y + 50, drop_x, drop_y, false);
    EXPECT_TRUE(eventually(
        [&] {
          const std::string shown = visible_window_named("Marquen Norla · 活动");
          if (shown.empty()) return false;
          const Rect r = placement(shown);
          return r.width > 0 && (drop_x < r.x || drop_x >= r.x + r.width || drop_y < r.y || drop_y >= r.y + r.height);
        },
        10s))
        << "the dragged file was not shown clear of the text window";
    for (int i = 1; i <= 3; ++i) {
      run("xdotool mousemove " + std::to_string(drop_x - 2 * i) + " " + std::to_string(drop_y - 2 * i));
      std::this_thread::sleep_for(60ms);
    }
    run("xdotool mouseup 1");
    std::string received = wait_for_window("Received files", 30s);
    ASSERT_FALSE(received.empty()) << standins_log();
    const agent::ReceivedRow row{"dropped.txt", dropped_bytes.size(),
                                 run("sha256sum '" + dropped.string() + "'").substr(0, 64)};
    EXPECT_TRUE(eventually([&] { return shows(received, agent::render_received_files({&row, 1})); }, 10s));
    std::string island;
    EXPECT_TRUE(eventually(
        [&] {
          if ((island = visible_window_named("Marquen Norla · 活动")).empty()) return false;
          return has_full_bar(island);
        },
        20s))
        << "the dropped file's transfer did not end complete";
    screenshot("received-files");
  }

  // Calculator, launched from the panel, opens its window.
  launch("Calculator");
  const auto launched_at = Clock::now();
  std::string calculator = wait_for_window("Calculator", 10s);
  ASSERT_FALSE(calculator.empty()) << standins_log();
  const auto calculator_ms = ms_since(launched_at);
  std::printf("Calculator's window after the launch: %lld ms\n", calculator_ms);
  EXPECT_LT(calculator_ms, 2000);
  activate(calculator);
  run("xdotool type --delay 60 '6*7='");
  EXPECT_TRUE(eventually([&] { return shows(calculator, agent::Calculator::render("42")); }, 10s));
  screenshot("calculator");

  // The machine's files, copied in Files, are local files here.
  mark_log();
  launch("folders");
  std::string files = wait_for_window("Files", 10s);
  ASSERT_FALSE(files.empty()) << standins_log();
  EXPECT_TRUE(eventually([&] { return shows(files, agent::render_files_window()); }, 10s));
  activate(files);
  click(files, 100, 60);
  run("xdotool key ctrl+c");
  std::vector<std::string> paths;
  ASSERT_TRUE(eventually(
      [&] {
        paths.clear();
        std::istringstream uris(run("timeout 10 xclip -o -selection clipboard -t text/uri-list 2>/dev/null"));
        for (std::string uri; std::getline(uris, uri);) {
          if (!uri.empty() && uri.back() == '\r') uri.pop_back();
          if (uri.starts_with("file://")) paths.push_back(uri.substr(7));
        }
        return paths.size() == agent::files_window_files().size();
      },
      20s))
      << run("timeout 5 xclip -o -selection clipboard -t TARGETS 2>&1") << client_log().substr(log_mark);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& f = agent::files_window_files()[i];
    EXPECT_EQ(std::filesystem::path(paths[i]).filename(), f.name);
    EXPECT_EQ(app::testing::read_text(paths[i]), f.bytes) << paths[i];
  }
  screenshot("files");

  // The agents stop cleanly: within 2 s the session is lost (the client
  // joins again and hears the machine is offline; the windows go), and keys
  // typed meanwhile reach nothing.
  activate(text_window);
  click(text_window, 240, 120);
  mark_log();
  const auto stopped_at = Clock::now();
  post("agent_stop_url");
  EXPECT_TRUE(eventually([&] { return log_has("the participant was lost; joining again"); }, 2s)) << client_log();
  const auto lost_ms = ms_since(stopped_at);
  const auto keys_before = count(standins_log(), "\"kind\":\"key\"");
  run("xdotool type --delay 30 'gone'");
  EXPECT_TRUE(eventually([&] { return visible_window_named("Norla text window").empty(); }, 2s));
  std::printf("clean stop to the session's loss: %lld ms, to its windows gone: %lld ms\n", lost_ms,
              ms_since(stopped_at));
  ASSERT_TRUE(app::testing::wait_for_text(base() / "run/standins.out", "agent_stopped", 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(standins_log(), "\"kind\":\"key\""), keys_before) << "keys reached the stopped agent";
  // The machine's page says why: "机器不在线。", in the error tone.
  panel = show_panel();
  EXPECT_TRUE(eventually(
      [&] {
        const Rect w = placement(panel);
        const std::string rgb = screen_rgb({w.x + 8, w.y + 118, 100, 18});
        std::size_t red = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
          const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + i;
          red += p[0] > 180 && p[1] < 110 && p[2] < 110 ? 1 : 0;
        }
        return red > 30;
      },
      10s))
      << "no failure on the machine's page";
  screenshot("stopped");
  ASSERT_NO_FATAL_FAILURE(stop_the_run());

  // ---- The second run: signed in with the grants of the first.
  ASSERT_NO_FATAL_FAILURE(start("second"));
  mark_log();
  ASSERT_TRUE(eventually([&] { return log_has("\"a page is ready\""); }, 30s)) << client_log();
  panel = show_panel(true);
  ASSERT_TRUE(eventually([&] { return signed_in(panel); }, 30s)) << "the second run did not sign in by itself\n"
                                                                 << client_log();
  ASSERT_TRUE(eventually([&] { return dot_at(panel, 304, 70, true); }, 10s));
  click(panel, 150, 70);
  ASSERT_FALSE(wait_for_window("Norla text window", 30s).empty()) << client_log();
  std::this_thread::sleep_for(1s);

  // A crash: nothing is said, the participant finds out in its own time:
  // its peer connection fails when the agent's end falls silent (the loss
  // of the whole session follows some 40 s later, when the connection has
  // had no path for its limit; not waited for here).
  mark_log();
  const auto crashed_at = Clock::now();
  post("agent_crash_url");
  ASSERT_TRUE(app::testing::wait_for_text(base() / "run/standins.out", "agent_crashed", 10s));
  EXPECT_TRUE(eventually([&] { return log_has("\"PeerConnection failed\""); }, 30s)) << client_log();
  EXPECT_FALSE(log_has("the participant was lost")) << "the crash was heard at once";
  std::printf("crash to its peer connection failing: %lld ms\n", ms_since(crashed_at));
  screenshot("crashed");
  ASSERT_NO_FATAL_FAILURE(stop_the_run());
  std::printf("the whole road: %lld ms\n", ms_since(test_started));
}

}  // namespace
