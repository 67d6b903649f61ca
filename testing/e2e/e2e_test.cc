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
#include "testing/agent/desktop_scene.h"
#include "testing/e2e/desktop_driver.h"
#include "testing/oidc/identity_provider.h"

namespace {

using namespace std::chrono_literals;
using app::testing::Process;
using app::testing::TempDir;
using namespace norla_testing::e2e;

const std::string kArtefacts = NORLA_ARTEFACTS;
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

void keep_screenshot(const std::string& name) { norla_testing::e2e::keep_screenshot(kArtefacts + "/" + name); }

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
    desktop = std::make_unique<DesktopBus>();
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
                                 "DBUS_SESSION_BUS_ADDRESS=" + desktop->address(),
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
      auto items = desktop->tray_items();
      if (!items.empty()) return items[0];
      if (p.wait(5ms)) break;
    }
    return {};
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
    menu = desktop->tray_menu(tray);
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

  // The project's machines are listed in the panel, the stand-in machine
  // first; opening it connects, which brings the agent's windows up. Gives
  // the time from the click to the first window on the screen.
  std::chrono::milliseconds connect() {
    // The first row's "在线" dot, in the success green.
    EXPECT_TRUE(eventually(
        [&] {
          Rect w = placement(panel);
          auto px = screen_rgb({w.x + 304, w.y + 70, 1, 1});
          return px.size() == 3 && static_cast<unsigned char>(px[1]) > 140 && static_cast<unsigned char>(px[0]) < 120;
        },
        10s))
        << "the machines are not listed";
    auto connect_at = Clock::now();
    click(panel, 150, 70);
    EXPECT_TRUE(eventually([&] { return !(text_window = visible_window_named("Norla text window")).empty(); }, 30s))
        << log();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_at);
  }

  std::vector<DesktopBus::Call> notification_calls(const std::string& method) {
    return desktop->notification_calls(method);
  }

  void quit_from_the_tray() {
    std::int32_t quit = -1;
    ASSERT_TRUE(eventually([&] { return (quit = DesktopBus::menu_item(*menu, "退出")) >= 0; }, 10s));
    DesktopBus::choose(*menu, quit);
    EXPECT_EQ(client->wait(20s), 0) << client->err();
  }

  TempDir home;
  std::unique_ptr<DesktopBus> desktop;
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
  desktop->notifications->callMethod("EmitSignal")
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
