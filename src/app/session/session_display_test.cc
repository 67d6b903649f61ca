// The application on the test display: a session's window state brings up
// real X windows drawn on lavapipe, labelled when two machines show windows,
// and a key typed into one reaches that session.
#include "app/app.h"
// gtest before Xlib, whose macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>
#include <X11/Xatom.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/testing/loop_driver.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/window/testing/x11_server_view.h"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace sev = desktop::session::seamless_event;
namespace hev = desktop::session::host_event;
namespace wv1 = desktop::session::wv1;

// Fills the whole key with one byte, so different numbers give different session keys.
controller::SessionKey key_of(std::uint8_t n) {
  controller::SessionKey k{};
  k.fill(n);
  return k;
}

// The test's end of one session: the receiver gets what the app sends to that session, and
// canvases is the map shared with the app through SessionStarted.
struct Machine {
  std::string id;
  controller::SessionKey key;
  base::Receiver<controller::HostEvent> host_events;
  controller::SharedCanvases canvases = std::make_shared<desktop::session::CanvasMap>();
};

TEST(SessionWindowsOnDisplay, WindowStateBringsUpLabelledXWindowsThatTakeKeys) {
  platform::gpu::testing::use_lavapipe();
  platform::window::testing::X11ServerView server;
  ASSERT_TRUE(server.d());
  AppEventLoop loop;
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt);

  auto snapshot = std::make_unique<controller::StateSnapshot>();
  snapshot->machines.emplace();
  // Two machines are needed for the labels: the window titles carry the first part of the name, so
  // w1.lab.corp shows as [w1].
  for (auto [id, name] : {std::pair{"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "w1.lab.corp"},
                          std::pair{"1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "w2.lab.corp"}}) {
    controller::MachineEntry m;
    m.id = id;
    m.name = name;
    snapshot->machines->push_back(std::move(m));
  }
  ASSERT_TRUE(app.proxy().send(app_event::StateChanged{std::move(snapshot)}));

  std::vector<Machine> machines;
  std::uint8_t n = 0;
  for (const auto* title : {"Editor", "Shell"}) {
    auto [tx, rx] = base::unbounded<controller::HostEvent>();
    // Braces evaluate from left to right, so n is compared before key_of raises it: the first
    // machine gets key 1, the second key 2.
    Machine m{n == 0 ? "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9" : "1a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
              key_of(++n), std::move(rx)};
    ASSERT_TRUE(app.proxy().send(app_event::SessionStarted{m.id, m.key, tx, m.canvases}));
    // The assertion returns from this lambda only, not from the test. It reads m by reference, so
    // it must not be called once m has moved into machines.
    auto event = [&](controller::SeamlessEvent e) {
      ASSERT_TRUE(app.proxy().send(
          app_event::SessionEvent{m.id, m.key, std::make_shared<controller::SeamlessEvent>(std::move(e))}));
    };
    event(sev::SessionReady{false});
    wv1::Window w;
    w.window_id = 5;
    // With n already raised, the windows start at x 100 and 500; at 320 wide they do not overlap.
    w.geometry = {100 + 400 * (n - 1), 120, 320, 200};
    w.title = title;
    w.desktop_file_id = "org.example.Editor.desktop";
    event(sev::Window{w});
    std::vector<desktop::session::DecodedDraw> draws;
    draws.push_back(desktop::session::decoded::Fill{0, 0, 320, 200, {0x20, 0x80, 0xC0, 0xFF}});
    // The pixels go into the shared map before the event that announces them, at the size of the
    // window's geometry.
    ASSERT_TRUE(m.canvases->write_draws(5, 320, 200, 0, std::move(draws)));
    event(sev::CanvasesChanged{{5}});
    // An earlier run's window never shows.
    wv1::Window stale = w;
    stale.window_id = 6;
    stale.title = "Stale";
    // The machine is known but key 99 belongs to no session started here, so the app has to drop
    // the event.
    ASSERT_TRUE(app.proxy().send(app_event::SessionEvent{
        m.id, key_of(99), std::make_shared<controller::SeamlessEvent>(sev::Window{stale})}));
    machines.push_back(std::move(m));
  }

  auto find_window = [&](const std::string& title) -> ::Window {
    for (auto w : server.stacking()) {
      if (server.utf8_property(w, "_NET_WM_NAME") == title && server.viewable(w)) return w;
    }
    return 0;
  };
  ::Window editor = 0;
  // Each turn of the driver takes at most one step and returns false, which lets the loop go on
  // handling events between steps.
  enum class Phase { windows, activated, typed } phase = Phase::windows;
  int keys = 0;
  app::testing::LoopDriver driver{app, [&] {
                  switch (phase) {
                    case Phase::windows: {
                      editor = find_window("[w1] Editor");
                      // Both windows must be up, with their labels, before the test goes on.
                      if (!editor || !find_window("[w2] Shell")) return false;
                      std::string activate = "xdotool windowactivate --sync " + std::to_string(editor);
                      // A failed activation leaves the phase as it is, so the next turn looks the
                      // window up and tries again.
                      if (std::system(activate.c_str()) != 0) return false;
                      phase = Phase::activated;
                      return false;
                    }
                    case Phase::activated: {
                      auto active = server.cardinals(DefaultRootWindow(server.d()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
                      // The key goes to whichever window has the focus, so it is typed only once
                      // the server names the editor as active.
                      if (active.empty() || active[0] != editor) return false;
                      EXPECT_EQ(std::system("xdotool key a"), 0);
                      phase = Phase::typed;
                      return false;
                    }
                    case Phase::typed:
                      // Press and release may arrive in different turns, so keys keeps its count
                      // between calls.
                      while (auto e = machines[0].host_events.try_recv()) {
                        if (auto* i = std::get_if<hev::Input>(&*e); i && i->message.key()) ++keys;
                      }
                      return keys >= 2;  // press and release
                  }
                  return false;
                }};
  loop.run(driver);
  EXPECT_NE(editor, 0u) << "the session's windows did not come up labelled";
  EXPECT_TRUE(driver.done);
  // The driver stops at two or more; this catches a key that was sent twice.
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(find_window("[w1] Stale"), 0u);
  // Nothing has read the second session's queue so far, so a key that went astray is still in it.
  while (auto e = machines[1].host_events.try_recv()) {
    EXPECT_FALSE(std::get_if<hev::Input>(&*e) && std::get_if<hev::Input>(&*e)->message.key());
  }
}

}  // namespace
}  // namespace app
