// The whole client on one machine, started as scripts/run starts it: the
// identity provider with its login form, norla-standins writing the client's
// settings file, and the built program on the test display with a session
// bus of its own (a tray watcher and a keyring on it). Driven only from
// outside, as a person would: XTest clicks at the places the panel's and the
// island's layouts put their buttons, keys typed with XTest, screenshots
// read back, and the tray's "退出" chosen over D-Bus. The screenshots of the
// session's windows, the typed text and the island are kept beside the test.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/dbus_testing/private_bus.h"
#include "testing/agent/desktop_scene.h"
#include "testing/oidc/identity_provider.h"

namespace {

using namespace std::chrono_literals;
using app::testing::Process;
using app::testing::TempDir;
using Clock = std::chrono::steady_clock;

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;

const std::string kArtefacts = NORLA_ARTEFACTS;
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// The first visible window with exactly this title; empty when there is none.
std::string visible_window_named(const std::string& title) {
  std::istringstream ids(run("xdotool search --onlyvisible --name . 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    if (run("xdotool getwindowname " + id + " 2>/dev/null") == title + "\n") return id;
  }
  return {};
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the window's inside is on the screen.
Rect placement(const std::string& window) {
  std::string info = run("xwininfo -id " + window);
  auto field = [&](const std::string& name) {
    auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

void click(const std::string& window, int x, int y) {
  run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click 1 2>&1");
}

// The screen's pixels in `r` as R, G, B bytes, rows top to bottom.
std::string screen_rgb(const Rect& r) {
  return run("import -window root -crop " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
             std::to_string(r.x) + "+" + std::to_string(r.y) + " -depth 8 rgb:- 2>/dev/null");
}

void keep_screenshot(const std::string& name) {
  EXPECT_EQ(std::system(("import -window root " + kArtefacts + "/" + name).c_str()), 0);
}

// A pixel in the panel's accent blue (the primary buttons, the account mark).
bool accent_at(const std::string& window, int x, int y) {
  Rect w = placement(window);
  std::string px = screen_rgb({w.x + x, w.y + y, 1, 1});
  if (px.size() != 3) return false;
  auto r = static_cast<unsigned char>(px[0]), g = static_cast<unsigned char>(px[1]),
       b = static_cast<unsigned char>(px[2]);
  return b > 200 && r < 80 && g > 80 && g < 130;
}

// Pixels of `rgb` (R, G, B) that differ from `rgba` (R, G, B, A) by more than
// a rounding step in any channel.
std::size_t differing_pixels(const std::string& rgb, const norla::testing::agent::RgbaImage& rgba) {
  std::size_t n = 0;
  for (std::size_t i = 0; i * 3 + 2 < rgb.size() && i * 4 + 2 < rgba.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(static_cast<unsigned char>(rgb[i * 3 + c])) - int(rgba.pixels[i * 4 + c])) > 2) {
        ++n;
        break;
      }
    }
  }
  return n;
}

class WholeClient : public ::testing::Test {
 protected:
  WholeClient() {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(user_dir());
    // The system browser opener is the login browser, first on PATH.
    std::filesystem::create_directory(home / "bin");
    std::filesystem::create_symlink(std::string(NORLA_TESTING_DIR) + "/oidc/login-browser", home / "bin" / "xdg-open");
    // The keyring keeps its files under this home.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher",
                       "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
                      "org.kde.StatusNotifierWatcher");
    bus.start_service({"/bin/sh", "-c",
                       "echo e2e-login | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                      "org.freedesktop.secrets");
    bus.start_service({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                      "org.freedesktop.Notifications");
    connection = sdbus::createSessionBusConnection();
    notifications = sdbus::createProxy(*connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    watcher = sdbus::createProxy(*connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
    watcher->callMethod("AddMethod")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("org.kde.StatusNotifierWatcher"), std::string("RegisterStatusNotifierItem"),
                       std::string("s"), std::string(""), std::string(""));
  }

  // The client's log is kept beside the screenshots.
  ~WholeClient() override {
    std::ofstream(kArtefacts + "/e2e-client.jsonl") << log();
  }

  std::filesystem::path user_dir() const { return home / ".local/share/net.marquen.norla-desktop"; }
  std::string log() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(user_dir() / "diagnostics", ec)) {
      return app::testing::read_text(e.path());
    }
    return {};
  }
  std::unique_ptr<Process> start_client() {
    std::vector<std::string> env{"HOME=" + home.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                 "NORLA_TEST_LOGIN=test@example.com:norla",
                                 // The software Vulkan driver only, kept loaded (pin_lavapipe.c).
                                 "VK_DRIVER_FILES=" + std::string(kLavapipeIcd),
                                 "VK_ICD_FILENAMES=" + std::string(kLavapipeIcd),
                                 "LD_PRELOAD=" NORLA_PIN_LAVAPIPE};
    if (const char* display = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + display);
    if (const char* filter = std::getenv("MARQUEN_LOG")) env.push_back(std::string("MARQUEN_LOG=") + filter);
    return std::make_unique<Process>(NORLA_DESKTOP_BINARY, std::vector<std::string>{}, env, home.path(), "client");
  }
  std::string wait_for_tray(Process& p) {
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      std::vector<Call> calls;
      watcher->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
      if (!calls.empty()) return calls[0].get<2>()[0].get<std::string>();
      if (p.wait(5ms)) break;
    }
    return {};
  }
  // The id of the tray menu's item with this label, or -1.
  std::int32_t tray_item(sdbus::IProxy& menu, const std::string& label) {
    std::uint32_t revision = 0;
    Layout layout;
    menu.callMethod("GetLayout")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, layout);
    for (const auto& child : layout.get<2>()) {
      const auto& l = child.get<Layout>();
      auto it = l.get<1>().find("label");
      if (it != l.get<1>().end() && it->second.get<std::string>() == label) return l.get<0>();
    }
    return -1;
  }
  void choose(sdbus::IProxy& menu, std::int32_t id) {
    menu.callMethod("Event")
        .onInterface("com.canonical.dbusmenu")
        .withArguments(id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }

  // The identity provider and the stand-ins, as scripts/run starts them.
  void start_services() {
    idp = std::make_unique<norla_testing::IdentityProvider>("marquen-norla-desktop", "test@example.com:norla");
    ASSERT_FALSE(idp->issuer().empty()) << "the identity provider did not start (is testing/node_modules there?)";
    standins = std::make_unique<Process>(
        NORLA_STANDINS,
        std::vector<std::string>{"--issuer", idp->issuer(), "--desktop-toml", (user_dir() / "desktop.toml").string(),
                                 "--ca-file", (home / "ca.pem").string()},
        std::vector<std::string>{}, home.path(), "standins");
    ASSERT_TRUE(app::testing::wait_for_text(home / "standins.out", "machine_key=", 20s)) << standins->err();
    printed = lines_of(standins->out());
  }
  std::string post(const std::string& url) {
    return run("curl -fsS --cacert " + (home / "ca.pem").string() + " -X POST " + url);
  }

  // The panel reports ready and the sign-in goes through the login form.
  void start_and_sign_in() {
    client = start_client();
    std::string tray = wait_for_tray(*client);
    ASSERT_FALSE(tray.empty()) << client->err();
    auto item = sdbus::createProxy(*connection, tray, "/StatusNotifierItem");
    sdbus::ObjectPath menu_path = item->getProperty("Menu").onInterface("org.kde.StatusNotifierItem");
    menu = sdbus::createProxy(*connection, tray, menu_path);
    ASSERT_TRUE(eventually([&] { return log().find(R"("a page is ready")") != std::string::npos; }, 30s)) << log();
    ASSERT_TRUE(eventually([&] { return !(panel = visible_window_named("Marquen Norla")).empty(); }, 10s)) << log();
    std::this_thread::sleep_for(1s);
    // The panel is 380 wide; the full-width "登录" button's middle, then the
    // account mark at the top right once signed in.
    ASSERT_EQ(placement(panel).width, 380);
    click(panel, 190, 152);
    ASSERT_TRUE(eventually([&] { return accent_at(panel, 350, 21); }, 30s))
        << "not signed in\n" << log() << app::testing::read_text(home / "client.err");
  }

  // The project's only machine is open in the panel with its "连接" button
  // at the right; connecting brings the agent's windows up. Gives the time
  // from the click to the first window on the screen.
  std::chrono::milliseconds connect() {
    EXPECT_TRUE(eventually([&] { return accent_at(panel, 324, 145); }, 10s)) << "no connect button";
    auto connect_at = Clock::now();
    click(panel, 342, 152);
    EXPECT_TRUE(eventually([&] { return !(text_window = visible_window_named("Norla text window")).empty(); }, 30s))
        << log();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_at);
  }

  // The desktop's notification calls so far, by method name.
  std::vector<Call> notification_calls(const std::string& method) {
    std::vector<Call> calls, out;
    notifications->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(calls);
    for (auto& c : calls) {
      if (c.get<1>() == method) out.push_back(std::move(c));
    }
    return out;
  }

  void quit_from_the_tray() {
    std::int32_t quit = -1;
    ASSERT_TRUE(eventually([&] { return (quit = tray_item(*menu, "退出")) >= 0; }, 10s));
    choose(*menu, quit);
    EXPECT_EQ(client->wait(20s), 0) << client->err();
  }

  TempDir home;
  platform::dbus_testing::PrivateBus bus;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> watcher;
  std::unique_ptr<sdbus::IProxy> notifications;
  std::unique_ptr<norla_testing::IdentityProvider> idp;
  std::unique_ptr<Process> standins;
  std::map<std::string, std::string> printed;
  std::unique_ptr<Process> client;
  std::unique_ptr<sdbus::IProxy> menu;
  std::string panel, text_window;
};

TEST_F(WholeClient, SignInConnectTypeApproveAndQuit) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(visible_window_named("Marquen Norla").empty()) << "a window of another run is still up";
  ASSERT_NO_FATAL_FAILURE(start_services());

  // 1. Ready, then signed in.
  ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
  keep_screenshot("e2e-signed-in.png");

  // 2. Connected: the text window, the draw gallery and the pop-up are up,
  // at the agent's places.
  auto first_window = connect();
  ASSERT_FALSE(text_window.empty());
  EXPECT_TRUE(eventually([&] { return !visible_window_named("Norla draw gallery").empty(); }, 10s));
  std::printf("connect to first window: %lld ms\n", static_cast<long long>(first_window.count()));
  std::string popup;
  EXPECT_TRUE(eventually([&] { return !(popup = visible_window_named("Marquen")).empty(); }, 10s));
  if (!popup.empty()) {
    Rect p = placement(popup);
    EXPECT_EQ(p.x, 120);
    EXPECT_EQ(p.y, 300);
  }
  Rect text = placement(text_window);
  EXPECT_EQ(text.width, 480);
  EXPECT_EQ(text.height, 200);
  std::this_thread::sleep_for(1s);
  keep_screenshot("e2e-windows.png");

  // 3. Keys typed into the text window reach the agent, and the window shows
  // what the agent renders for them.
  Rect inner{text.x + 4, text.y + 4, 472, 192};
  const std::string typed = "hello e2e";
  auto before = screen_rgb(inner);
  EXPECT_LT(differing_pixels(before, norla::testing::agent::DesktopScene::render_text_window("")), 10u);
  run("xdotool windowactivate --sync " + text_window + " 2>&1");
  click(text_window, 240, 120);
  run("xdotool type --delay 40 '" + typed + "'");
  auto expected = norla::testing::agent::DesktopScene::render_text_window(typed);
  bool drawn = eventually([&] { return differing_pixels(screen_rgb(inner), expected) < 10; }, 10s);
  keep_screenshot("e2e-typed.png");
  if (!drawn) {
    // Which of the typed text's beginnings the window shows, if any.
    auto shown = screen_rgb(inner);
    std::string best = "(none)";
    for (std::size_t n = 0; n <= typed.size(); ++n) {
      if (differing_pixels(shown, norla::testing::agent::DesktopScene::render_text_window(typed.substr(0, n))) < 10) {
        best = "\"" + typed.substr(0, n) + "\"";
      }
    }
    FAIL() << differing_pixels(shown, expected) << " pixels differ from the agent's rendering; the window shows "
           << best << "\n" << app::testing::read_text(home / "standins.err");
  }
  EXPECT_NE(screen_rgb(inner), before);
  EXPECT_NE(app::testing::read_text(home / "standins.err").find(R"("keysym":101)"), std::string::npos);

  // 4. The machine's notification, with seven actions, is on the desktop
  // with a button for each (the body's own action first); the seventh's
  // button reaches the machine.
  std::vector<std::string> actions;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& c : notification_calls("Notify")) {
          if (c.get<2>()[3].get<std::string>() == "The desktop is ready")
            actions = c.get<2>()[5].get<std::vector<std::string>>();
        }
        return !actions.empty();
      },
      20s))
      << log();
  ASSERT_EQ(actions.size(), 16u);  // key and label of the body and seven buttons
  EXPECT_EQ(actions[15], "Report");
  // The daemon numbers notifications from 1; this is the client's first.
  notifications->callMethod("EmitSignal")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.Notifications"), std::string("ActionInvoked"), std::string("us"),
                     std::vector<sdbus::Variant>{sdbus::Variant(std::uint32_t{1}), sdbus::Variant(actions[14])});
  EXPECT_TRUE(eventually(
      [&] { return app::testing::read_text(home / "standins.err").find(R"("action_key":"report")") != std::string::npos; },
      10s))
      << app::testing::read_text(home / "standins.err");

  // 5. A privilege request raised on the machine: the island, its "同意" at
  // the right of its first row, the decision at the service, the island gone.
  auto raised = post(printed["privilege_url"]);
  auto id_at = raised.find(R"("id":")");
  ASSERT_NE(id_at, std::string::npos) << raised;
  std::string request_id = raised.substr(id_at + 6, 36);
  std::string island;
  ASSERT_TRUE(eventually([&] { return !(island = visible_window_named("Marquen Norla · 活动")).empty(); }, 20s))
      << log();
  std::this_thread::sleep_for(1s);
  keep_screenshot("e2e-island.png");
  click(island, placement(island).width - 33, 20);
  EXPECT_TRUE(app::testing::wait_for_text(home / "standins.out", "privilege_decided=" + request_id + " approved", 10s))
      << standins->out();
  EXPECT_TRUE(eventually([&] { return visible_window_named("Marquen Norla · 活动").empty(); }, 10s));

  // 6. "退出" from the tray ends the client; the stand-ins see it leave.
  quit_from_the_tray();
  EXPECT_TRUE(app::testing::wait_for_text(home / "standins.out", "participant_ended=", 10s)) << standins->out();
  EXPECT_TRUE(visible_window_named("Norla text window").empty());
}

// The agent stopped mid-session while the services stay: the session's
// windows go, the client takes the loss and keeps running, and "退出" still
// ends it cleanly.
TEST_F(WholeClient, AgentStoppedMidSession) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_NO_FATAL_FAILURE(start_services());
  ASSERT_NO_FATAL_FAILURE(start_and_sign_in());
  connect();
  ASSERT_FALSE(text_window.empty());

  ASSERT_TRUE(eventually([&] { return !notification_calls("Notify").empty(); }, 20s)) << log();

  auto stopped_at = Clock::now();
  post(printed["agent_stop_url"]);
  ASSERT_TRUE(app::testing::wait_for_text(home / "standins.out", "agent_stopped", 10s));
  // The session's notifications leave the desktop with it.
  EXPECT_TRUE(eventually([&] { return !notification_calls("CloseNotification").empty(); }, 90s)) << log();
  EXPECT_TRUE(eventually([&] { return visible_window_named("Norla text window").empty(); }, 90s));
  EXPECT_TRUE(eventually([&] { return log().find("the participant was lost; joining again") != std::string::npos; },
                         10s))
      << log();
  std::printf("agent stopped to windows gone: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped_at).count()));
  std::this_thread::sleep_for(2s);
  keep_screenshot("e2e-agent-stopped.png");
  EXPECT_FALSE(client->wait(0ms).has_value()) << "the client ended with the agent";
  quit_from_the_tray();
}


}  // namespace
