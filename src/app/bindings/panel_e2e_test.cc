// The built program under the test display with a session bus of its own:
// "--show-panel" brings the panel up in the browser, and the tray's "退出"
// ends the program with its browser.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/dbus_testing/private_bus.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;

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
    bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher",
                       "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
                      "org.kde.StatusNotifierWatcher");
    connection = sdbus::createSessionBusConnection();
    watcher = sdbus::createProxy(*connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
    watcher->callMethod("AddMethod")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.kde.StatusNotifierWatcher"), std::string("RegisterStatusNotifierItem"),
                       std::string("s"), std::string(""), std::string(""));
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
  std::string wait_for_registration(Process& p) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      std::vector<Call> calls;
      watcher->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
      if (!calls.empty()) return calls[0].get<2>()[0].get<std::string>();
      if (p.wait(5ms)) break;
    }
    return {};
  }

  TempDir home, out;
  platform::dbus_testing::PrivateBus bus;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> watcher;
};

TEST_F(PanelOfTheProgram, ShownAtStartAndGoneWithTheTraysQuit) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(visible_page_windows().empty()) << "a window of another run is still up";
  auto p = start({"--show-panel"});
  std::string name = wait_for_registration(*p);
  ASSERT_FALSE(name.empty()) << p->err();

  ASSERT_TRUE(eventually([&] { return log().find(R"("a page is ready")") != std::string::npos; }, 30s)) << log();
  EXPECT_NE(log().find(R"("kind":"Panel")"), std::string::npos) << log();
  ASSERT_TRUE(eventually([] { return !visible_page_windows().empty(); }, 10s)) << log();
  std::string window = visible_page_windows();
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(run("xdotool getwindowname " + window), "Marquen Norla\n");
  // What a person sees: kept as the test's artefact.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(std::system("import -window root " NORLA_SCREENSHOT), 0);
  EXPECT_EQ(log().find("a window could not be opened"), std::string::npos) << log();
  std::string profile = "--user-data-dir=" + (user_dir() / "webview").string();
  EXPECT_GT(processes_naming(profile), 0);

  // "退出" as a desktop's tray chooses it.
  auto item = sdbus::createProxy(*connection, name, "/StatusNotifierItem");
  sdbus::ObjectPath menu_path = item->getProperty("Menu").onInterface("org.kde.StatusNotifierItem");
  auto menu = sdbus::createProxy(*connection, name, menu_path);
  std::int32_t quit_id = -1;
  ASSERT_TRUE(eventually(
      [&] {
        std::uint32_t revision = 0;
        Layout layout;
        menu->callMethod("GetLayout")
            .onInterface("com.canonical.dbusmenu")
            .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
            .storeResultsTo(revision, layout);
        for (const auto& child : layout.get<2>()) {
          const auto& l = child.get<Layout>();
          auto it = l.get<1>().find("label");
          if (it != l.get<1>().end() && it->second.get<std::string>() == "退出") quit_id = l.get<0>();
        }
        return quit_id >= 0;
      },
      10s));
  menu->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(quit_id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  EXPECT_EQ(p->err(), "");
  EXPECT_TRUE(eventually([&] { return processes_naming(profile) == 0; }, 5s));
  EXPECT_TRUE(visible_page_windows().empty());
}

}  // namespace
}  // namespace app
