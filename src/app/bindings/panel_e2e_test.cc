// The built program under the test display with a session bus of its own:
// "--show-panel" brings the panel up in the browser, frameless from its first
// map and with the program's icon; Escape hides it, a click on the tray icon
// brings it back, another program taking the activation hides it, a close
// through the window manager (Alt+F4) does not lose it, and the tray's "退出"
// ends the program with its browser.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/dbus_testing/private_bus.h"
#include "platform/dbus_testing/tray_watcher.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;


std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// The visible windows of the program's browser on the test display.
std::string visible_page_windows() {
  return run("xdotool search --onlyvisible --class marquen-norla-desktop 2>/dev/null");
}

// The first of them, or "".
std::string first_page_window() {
  std::string windows = visible_page_windows();
  return windows.substr(0, windows.find('\n'));
}

// A 32-bit property's values as xprop prints them ("0, 0, 0, 0"), or "".
std::string property(const std::string& window, const std::string& name) {
  std::string out = run("xprop -id " + window + " " + name + " 2>/dev/null");
  auto eq = out.find(" = ");
  if (eq == std::string::npos) return {};
  out = out.substr(eq + 3);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The browser's own process (not one of its helpers) of a profile; 0 when
// none runs.
pid_t browser_of(const std::string& profile) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(profile) != std::string::npos && cmdline.find("--remote-debugging-pipe") != std::string::npos &&
        cmdline.find("--type=") == std::string::npos) {
      return std::stoi(e.path().filename().string());
    }
  }
  return 0;
}

// Processes whose command line names `needle` (the browser's profile).
int processes_naming(const std::string& needle) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(needle) != std::string::npos) ++n;
  }
  return n;
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class PanelOfTheProgram : public ::testing::Test {
 protected:
  PanelOfTheProgram() {
    std::filesystem::create_directory(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  }
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(visible_page_windows().empty()) << "a window of another run is still up";
  }
  std::filesystem::path user_dir() const { return home / ".local/share/net.marquen.norla-desktop"; }
  std::string log() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(user_dir() / "diagnostics", ec)) {
      return testing::read_text(e.path());
    }
    return {};
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    if (const char* display = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + display);
    return std::make_unique<Process>(NORLA_DESKTOP_BINARY, args, env, out.path(), "run");
  }
  // A click on the tray icon, as a desktop's tray reports it.
  void activate(const std::string& name) {
    sdbus::createProxy(tray->connection(), name, "/StatusNotifierItem")
        ->callMethod("Activate")
        .onInterface("org.kde.StatusNotifierItem")
        .withArguments(std::int32_t{1800}, std::int32_t{1060});
  }

  TempDir home, out;
  platform::dbus_testing::PrivateBus bus;
  std::optional<platform::dbus_testing::TrayWatcher> tray{std::in_place, bus};
};

TEST_F(PanelOfTheProgram, ShownAtStartByTheTraysClickAndGoneWithItsQuit) {
  auto p = start({"--show-panel"});
  std::string name = tray->wait_for_registration(20s, [&] { return !p->wait(0ms); });
  ASSERT_FALSE(name.empty()) << p->err();

  ASSERT_TRUE(eventually([&] { return log().find(R"("a page is ready")") != std::string::npos; }, 30s)) << log();
  EXPECT_NE(log().find(R"("kind":"Panel")"), std::string::npos) << log();
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 10s)) << log();
  std::string window = first_page_window();
  // The browser names the window after the page's title once it has it.
  EXPECT_TRUE(eventually([&] { return run("xdotool getwindowname " + window) == "Marquen Norla\n"; }, 5s))
      << run("xdotool getwindowname " + window);
  // What a person sees: kept as the test's artefact.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(std::system("import -window root " NORLA_SCREENSHOT), 0);
  EXPECT_EQ(log().find("a window could not be opened"), std::string::npos) << log();
  std::string profile = "--user-data-dir=" + (user_dir() / "webview").string();
  EXPECT_GT(processes_naming(profile), 0);

  // No frame from the first map on, and the program's mark as its icon
  // (xprop draws the 64 by 64 picture).
  EXPECT_EQ(property(window, "_NET_FRAME_EXTENTS"), "0, 0, 0, 0") << log();
  EXPECT_NE(property(window, "_NET_WM_ICON").find("Icon (64 x 64)"), std::string::npos)
      << property(window, "_NET_WM_ICON").substr(0, 40);

  // The menu a desktop's tray shows, read over the bus.
  EXPECT_EQ(platform::dbus_testing::read_menu_layout(tray->menu_layout(name, 10s)),
            "(打开 Marquen Norla,检查更新…,-,退出)");

  // Escape with nothing open hides the panel; a click on the icon brings it back.
  ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") == window + "\n"; }, 10s));
  run("xdotool key --clearmodifiers Escape");
  ASSERT_TRUE(eventually([] { return visible_page_windows().empty(); }, 10s)) << log();
  // A click that follows a hiding at once is the one that hid it: wait.
  std::this_thread::sleep_for(500ms);
  activate(name);
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 10s)) << log();

  // Another program takes the activation: the panel goes.
  ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") == window + "\n"; }, 10s));
  Process other("/usr/bin/xmessage", {"-geometry", "+900+100", "another program"},
                {"DISPLAY=" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")}, out.path(), "other");
  std::string active;
  ASSERT_TRUE(eventually([&] { return (active = run("xdotool getactivewindow")) != window + "\n"; }, 10s));
  auto moved_at = std::chrono::steady_clock::now();
  // Asked for within 200 ms; the margin is for a loaded machine.
  ASSERT_TRUE(eventually([] { return visible_page_windows().empty(); }, 5s)) << log();
  std::printf("activation lost to the panel hidden: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - moved_at)
                                         .count()));
  other.signal(SIGTERM);
  other.wait(5s);

  // Closed through the window manager, the panel is made again by the next
  // click on the tray icon.
  std::this_thread::sleep_for(500ms);
  activate(name);
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 10s)) << log();
  window = first_page_window();
  ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") == window + "\n"; }, 10s));
  run("xdotool key --clearmodifiers alt+F4");
  ASSERT_TRUE(eventually([&] { return log().find("a page window was closed by the browser") != std::string::npos; },
                         10s))
      << log();
  EXPECT_TRUE(visible_page_windows().empty());
  std::this_thread::sleep_for(500ms);
  activate(name);
  EXPECT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 20s)) << log();
  std::string again = first_page_window();
  EXPECT_NE(again, window);
  EXPECT_EQ(property(again, "_NET_FRAME_EXTENTS"), "0, 0, 0, 0");

  // "退出" as a desktop's tray chooses it.
  ASSERT_TRUE(tray->choose(name, "退出"));
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  EXPECT_TRUE(eventually([&] { return processes_naming(profile) == 0; }, 5s));
  EXPECT_TRUE(visible_page_windows().empty());
}

TEST_F(PanelOfTheProgram, ABrowserThatDiesIsStartedAgainAndThePanelComesBack) {
  auto p = start({"--show-panel"});
  std::string name = tray->wait_for_registration(20s, [&] { return !p->wait(0ms); });
  ASSERT_FALSE(name.empty()) << p->err();
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 30s)) << log();
  const std::string profile = "--user-data-dir=" + (user_dir() / "webview").string();

  // Killed while the panel is on screen: the panel is back by itself.
  pid_t first = browser_of(profile);
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return browser_of(profile) != first && browser_of(profile) != 0; }, 10s)) << log();
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 10s)) << log();
  std::printf("browser killed to the panel shown again: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed_at)
                                         .count()));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(std::system("import -window root " NORLA_SCREENSHOT_RESTARTED), 0);

  // Killed while the panel is hidden: the tray's Activate brings it back
  // in a new browser.
  std::string window = first_page_window();
  ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") == window + "\n"; }, 10s));
  run("xdotool key --clearmodifiers Escape");
  ASSERT_TRUE(eventually([] { return visible_page_windows().empty(); }, 10s)) << log();
  pid_t second = browser_of(profile);
  ASSERT_GT(second, 0);
  ASSERT_EQ(kill(second, SIGKILL), 0);
  std::this_thread::sleep_for(500ms);
  activate(name);
  EXPECT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 10s)) << log();
  EXPECT_EQ(log().find("a window could not be opened"), std::string::npos) << log();

  ASSERT_TRUE(tray->choose(name, "退出"));
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  EXPECT_TRUE(eventually([&] { return processes_naming(profile) == 0; }, 5s));
}

TEST_F(PanelOfTheProgram, WithoutATrayThePanelStaysAndATrayThatComesGetsTheIcon) {
  tray.reset();
  auto p = start({"--show-panel"});
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 30s)) << log();
  std::string window = first_page_window();
  ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") == window + "\n"; }, 10s));
  EXPECT_TRUE(eventually([&] { return property(window, "_NET_WM_STATE").find("SKIP_TASKBAR") == std::string::npos; },
                         5s))
      << property(window, "_NET_WM_STATE");

  // Another program takes the activation: the panel stays, an ordinary
  // window with a task-bar button.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  {
    Process other("/usr/bin/xmessage", {"-geometry", "+900+100", "another program"}, {"DISPLAY=" + display},
                  out.path(), "other");
    // The window manager does not hand a new window the focus from the
    // panel here: it is asked to.
    run("xdotool search --sync --onlyvisible --classname xmessage windowactivate");
    ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") != window + "\n"; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_NE(visible_page_windows().find(window), std::string::npos) << log();
    EXPECT_EQ(property(window, "_NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
    other.signal(SIGTERM);
    other.wait(5s);
  }

  // A tray that starts now gets the icon within a second, and the panel
  // becomes its popup: above the others, off the task bar, hidden when the
  // activation leaves it.
  tray.emplace(bus);
  auto appeared = std::chrono::steady_clock::now();
  std::string name = tray->wait_for_registration(10s, [&] { return !p->wait(0ms); });
  ASSERT_FALSE(name.empty()) << log();
  auto took = std::chrono::steady_clock::now() - appeared;
  std::printf("tray started to the icon registered: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(eventually([&] { return property(window, "_NET_WM_STATE").find("SKIP_TASKBAR") != std::string::npos; },
                         5s))
      << property(window, "_NET_WM_STATE");
  run("xdotool windowactivate " + window);
  ASSERT_TRUE(eventually([&] { return run("xdotool getactivewindow") == window + "\n"; }, 10s));
  Process other("/usr/bin/xmessage", {"-geometry", "+900+100", "another program"}, {"DISPLAY=" + display},
                out.path(), "other2");
  run("xdotool search --sync --onlyvisible --classname xmessage windowactivate");
  EXPECT_TRUE(eventually([] { return visible_page_windows().empty(); }, 5s)) << log();
  other.signal(SIGTERM);
  other.wait(5s);

  ASSERT_TRUE(tray->choose(name, "退出"));
  EXPECT_EQ(p->wait(20s), 0) << p->err();
}

}  // namespace
}  // namespace app
