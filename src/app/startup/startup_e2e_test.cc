// The built program with a session bus of its own: its tray icon as a
// desktop's tray sees it, the menu's "退出" ending the process, and the
// mount of the sessions' files across a killed run and a quit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/dbus_testing/private_bus.h"
#include "platform/dbus_testing/tray_watcher.h"
#include "platform/fuse/file_mount.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

class TrayOfTheProgram : public ::testing::Test {
 protected:
  TrayOfTheProgram() {
    std::filesystem::create_directory(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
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
  // The bus name the program registered its icon under, once it has.
  std::string wait_for_registration(Process& p) {
    std::string name = tray.wait_for_registration(20s, [&] { return !p.wait(0ms); });
    if (name.empty()) ADD_FAILURE() << "no tray icon was registered: " << p.err();
    return name;
  }
  bool lock_is_free() const {
    int fd = ::open((user_dir() / "instance.lock").c_str(), O_RDONLY);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }

  TempDir home, out;
  platform::dbus_testing::PrivateBus bus;
  platform::dbus_testing::TrayWatcher tray{bus};
  int runs = 0;
};

TEST_F(TrayOfTheProgram, ShowsItsMenuAndQuitsFromIt) {
  auto p = start();
  std::string name = wait_for_registration(*p);
  ASSERT_FALSE(name.empty());
  auto item = sdbus::createProxy(tray.connection(), name, "/StatusNotifierItem");
  EXPECT_EQ(item->getProperty("Title").onInterface("org.kde.StatusNotifierItem").get<std::string>(),
            "Marquen Norla");
  ASSERT_EQ(platform::dbus_testing::read_menu_layout(tray.menu_layout(name, 20s)),
            "(打开 Marquen Norla,检查更新…,-,退出)");
  auto choose = [&](std::string_view label) { ASSERT_TRUE(tray.choose(name, label)) << label; };
  choose("检查更新…");
  choose("打开 Marquen Norla");
  EXPECT_FALSE(p->wait(200ms));

  choose("退出");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p->wait(20s), 0) << p->err();
  // The controller's 3 s, the runtime's 2 s and the browser's own end (3 s
  // before it is ended) bound it; a loaded machine spends a part of each.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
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
  EXPECT_TRUE(tray.registrations().empty());
  EXPECT_EQ(testing::read_text(log_file()).find("the event loop runs"), std::string::npos);
}

// An installer waiting for the start hears nothing when the tray icon cannot
// be made: the program gives up on its first pass.
TEST_F(TrayOfTheProgram, WithoutATrayAWaitedForStartEnds) {
  auto p = start({"--startup-report", "67e55044-10b1-426f-9247-bb680e5fe0c8", "--startup-parent",
                  std::to_string(::getpid())},
                 "unix:path=" + (home / "no-bus").string());
  // Its first pass starts and ends the page browser: seconds on a busy machine.
  EXPECT_EQ(p->wait(60s), 0) << p->err();
  std::string log = testing::read_text(log_file());
  EXPECT_NE(log.find("the tray icon could not be created"), std::string::npos) << log;
  EXPECT_NE(log.find("the event loop runs"), std::string::npos) << log;
  EXPECT_TRUE(lock_is_free());
}

// A run killed with its mount in place leaves a mount nobody serves and
// its downloaded files; the next start takes both off and mounts afresh,
// and a quit leaves no mount behind.
TEST_F(TrayOfTheProgram, TheNextStartTakesOffWhatAKilledRunLeftAndAQuitLeavesNoMount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  const std::string mount = (home / "run/net.marquen.norla-desktop/files").string();
  auto mounted_within = [&](std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (platform::fuse::is_mounted(mount)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Whatever ends the test, no mount outlives it.
  struct TakeOff {
    std::string at;
    ~TakeOff() { (void)platform::fuse::unmount_stale(at); }
  } take_off{mount};
  auto first = start();
  ASSERT_FALSE(wait_for_registration(*first).empty());
  ASSERT_TRUE(mounted_within(20s)) << first->err();
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(10s));
  EXPECT_TRUE(platform::fuse::is_mounted(mount)) << "the killed run's mount went by itself";
  const auto leftover = user_dir() / "copied-files/paste-1/half.bin";
  std::filesystem::create_directories(leftover.parent_path());
  testing::write_text(leftover, "a partial download");

  // The second run is up once it registered an icon of its own.
  const auto registered = tray.registrations().size();
  auto second = start();
  std::string name;
  for (auto until = std::chrono::steady_clock::now() + 20s; name.empty() && std::chrono::steady_clock::now() < until;) {
    if (auto all = tray.registrations(); all.size() > registered) name = all.back();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(name.empty()) << second->err();
  ASSERT_TRUE(mounted_within(20s)) << second->err();
  // The mount answers again: its folder can be listed.
  std::error_code ec;
  std::filesystem::directory_iterator listing(mount, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(std::filesystem::exists(leftover));

  ASSERT_TRUE(tray.choose(name, "退出"));
  EXPECT_EQ(second->wait(20s), 0) << second->err();
  EXPECT_FALSE(platform::fuse::is_mounted(mount));
}

}  // namespace
}  // namespace app
