// The built program with a session bus of its own: its tray icon as a
// desktop's tray sees it, and the menu's "退出" ending the process.
#include <fcntl.h>
#include <sys/file.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/dbus_testing/menu_layout.h"
#include "platform/dbus_testing/private_bus.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

using Properties = platform::dbus_testing::MenuProperties;
using Layout = platform::dbus_testing::MenuLayout;
using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;


class TrayOfTheProgram : public ::testing::Test {
 protected:
  TrayOfTheProgram() {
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
  std::filesystem::path log_file() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(user_dir() / "diagnostics", ec)) return e.path();
    return {};
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}, std::string bus_address = {}) {
    if (bus_address.empty()) bus_address = bus.address();
    std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_address};
    if (const char* display = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + display);
    return std::make_unique<Process>(NORLA_DESKTOP_BINARY, args, env, out.path(), "run" + std::to_string(runs++));
  }
  std::vector<Call> registrations() {
    std::vector<Call> calls;
    watcher->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
    return calls;
  }
  // The bus name the program registered its icon under, once it has.
  std::string wait_for_registration(Process& p) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto calls = registrations();
      if (!calls.empty()) return calls[0].get<2>()[0].get<std::string>();
      if (p.wait(5ms)) break;
    }
    ADD_FAILURE() << "no tray icon was registered: " << p.err();
    return {};
  }
  bool lock_is_free() const {
    int fd = ::open((user_dir() / "instance.lock").c_str(), O_RDONLY);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }

  TempDir home, out;
  platform::dbus_testing::PrivateBus bus;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> watcher;
  int runs = 0;
};

TEST_F(TrayOfTheProgram, ShowsItsMenuAndQuitsFromIt) {
  auto p = start();
  std::string name = wait_for_registration(*p);
  ASSERT_FALSE(name.empty());
  auto item = sdbus::createProxy(*connection, name, "/StatusNotifierItem");
  EXPECT_EQ(item->getProperty("Title").onInterface("org.kde.StatusNotifierItem").get<std::string>(),
            "Marquen Norla");
  sdbus::ObjectPath menu_path = item->getProperty("Menu").onInterface("org.kde.StatusNotifierItem");
  auto menu = sdbus::createProxy(*connection, name, menu_path);
  // The icon is registered before its menu is set.
  Layout layout;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    std::uint32_t revision = 0;
    menu->callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    if (!layout.get<2>().empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(platform::dbus_testing::read_menu_layout(layout), "(打开 Marquen Norla,检查更新…,-,退出)");

  // Choosing an item the way a desktop's tray does; the ids come from the
  // layout, so the test does not rely on the program's numbering.
  auto id_of = [&](std::string_view label) {
    for (const auto& child : layout.get<2>()) {
      const auto& l = child.get<Layout>();
      auto it = l.get<1>().find("label");
      if (it != l.get<1>().end() && it->second.get<std::string>() == label) return l.get<0>();
    }
    return std::int32_t{-1};
  };
  auto choose = [&](std::string_view label) {
    menu->callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id_of(label), std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  };
  choose("检查更新…");
  choose("打开 Marquen Norla");
  EXPECT_FALSE(p->wait(200ms));

  choose("退出");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  // Well inside the controller's 3 s and the runtime's 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(p->err(), "");
  EXPECT_TRUE(lock_is_free());
  std::string log = testing::read_text(log_file());
  EXPECT_EQ(log.find("the tray icon could not be created"), std::string::npos) << log;
}

TEST_F(TrayOfTheProgram, AStartThatFailsShowsNoTray) {
  std::filesystem::create_directories(user_dir());
  testing::write_text(user_dir() / "desktop.toml", "ca_files = [\"missing.pem\"]\n");
  auto p = start();
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->err(), "Error: " + (user_dir() / "missing.pem").string() + ": No such file or directory\n");
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(testing::read_text(log_file()).find("the event loop runs"), std::string::npos);
}

// An installer waiting for the start hears nothing when the tray icon cannot
// be made: the program gives up on its first pass.
TEST_F(TrayOfTheProgram, WithoutATrayAWaitedForStartEnds) {
  auto p = start({"--startup-report", "67e55044-10b1-426f-9247-bb680e5fe0c8", "--startup-parent",
                  std::to_string(::getpid())},
                 "unix:path=" + (home / "no-bus").string());
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  std::string log = testing::read_text(log_file());
  EXPECT_NE(log.find("the tray icon could not be created"), std::string::npos) << log;
  EXPECT_NE(log.find("the event loop runs"), std::string::npos) << log;
  EXPECT_TRUE(lock_is_free());
}

}  // namespace
}  // namespace app
