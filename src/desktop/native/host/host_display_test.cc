// The window host on the test display with its window manager, drawing
// through the renderer on lavapipe; what counts is what the X server holds.
#include "desktop/native/host/seamless_host.h"
// gtest before Xlib, whose macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "desktop/native/host/render_presenter.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/window/testing/x11_server_view.h"
#include "platform/window/x11_desktop.h"

namespace desktop::native::host {
namespace {

using namespace std::chrono_literals;
namespace sev = session::seamless_event;
namespace hev = session::host_event;
using Rectangle = ::marquen::norla::virtualdesktop::v1::Rectangle;


// Builds a decorated-by-default record with no title, type or owner; each case below sets only the
// fields it is about. The desktop file id matters later, because the window class is derived from
// it without its ".desktop" ending.
wv1::Window record(std::uint64_t id, Rectangle geometry) {
  wv1::Window w;
  w.window_id = id;
  w.geometry = geometry;
  w.desktop_file_id = "org.example.Editor.desktop";
  w.allowed_actions = {static_cast<wv1::WindowAction>(2), static_cast<wv1::WindowAction>(10)};
  return w;
}

// The fixture is its own event sink: pump_until hands it to the desktop's dispatch, which delivers
// native events to window_event, and that forwards them to the host. Session events take the other
// way in, through apply.
class HostDisplayTest : public ::testing::Test, public pw::WindowEventSink {
 protected:
  void SetUp() override {
    // Chosen before the renderer is created, so that rendering uses Mesa's software Vulkan driver
    // and needs no graphics hardware.
    platform::gpu::testing::use_lavapipe();
    auto d = pw::open_x11_desktop();
    ASSERT_TRUE(d) << d.error();
    desktop = std::move(*d);
    auto r = render::create_renderer();
    ASSERT_TRUE(r) << r.error();
    renderer.emplace(std::move(*r));
    presenter.emplace(*renderer);
    // The host gets the sending end and the fixture keeps the receiving end, so whatever the host
    // reports to the session waits here until keys() drains it.
    auto [tx, rx] = base::unbounded<HostEvent>();
    receiver = std::move(rx);
    host = std::make_unique<SeamlessHost>(tx, canvases, "0a1b2c3d4e5f", *desktop, SeamlessHost::Options{});
  }
  // Tears down users before what they were built from: the host before the presenter and desktop,
  // the presenter before its renderer. It also runs when SetUp stopped early, where resetting an
  // empty member does nothing.
  void TearDown() override {
    host.reset();
    presenter.reset();
    renderer.reset();
    desktop.reset();
  }
  void window_event(pw::WindowId window, pw::WindowEvent e) override {
    // Events for windows the host does not own are dropped.
    if (host->owns_native(window)) host->handle_window_event(&*presenter, window, e);
  }
  void apply(SeamlessEvent e) { host->apply_session_event(&*presenter, std::move(e)); }
  // Drives the event loop by hand on the test's thread. Each round dispatches native events, lets
  // the host do its pending work and then tests the condition, pausing 5 ms if it is not met. The
  // condition runs many times, so it must tolerate repetition. One last check after the deadline
  // decides the result.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      desktop->dispatch(*this);
      host->about_to_wait();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // Fills a whole canvas with one colour in the map shared with the host. This alone does not
  // notify the host; a CanvasesChanged event has to follow. A failed assertion here leaves only
  // this helper, not the calling test.
  void paint(std::uint64_t id, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    std::vector<session::DecodedDraw> draws;
    draws.push_back(session::decoded::Fill{0, 0, w, h, rgba});
    ASSERT_TRUE(canvases->write_draws(id, w, h, 0, std::move(draws)));
  }
  ::Window xid(std::uint64_t id) { return static_cast<::Window>(host->local_window(id)->window->id()); }
  // Empties the channel and returns just the key inputs; every other waiting event is discarded.
  std::vector<iv1::KeyInput> keys() {
    std::vector<iv1::KeyInput> out;
    while (auto e = receiver.try_recv()) {
      if (auto* i = std::get_if<hev::Input>(&*e); i && i->message.key()) out.push_back(*i->message.key());
    }
    return out;
  }

  platform::window::testing::X11ServerView server;
  std::unique_ptr<pw::Desktop> desktop;
  std::optional<render::Renderer> renderer;
  std::optional<RenderPresenter> presenter;
  // Shared with the host, which is how pixels written by paint() reach its windows.
  session::SharedCanvasMap canvases = std::make_shared<session::CanvasMap>();
  base::Receiver<HostEvent> receiver;
  std::unique_ptr<SeamlessHost> host;
};

TEST_F(HostDisplayTest, RemoteWindowsAsTheServerSeesThem) {
  ASSERT_TRUE(server.d());
  apply(sev::SessionReady{false});
  host->set_title_label("Office");
  // Window 1 has no title, so its caption later shows the fallback name after the label. It comes
  // first because windows 2 and 3 name it as their owner.
  apply(sev::Window{record(1, {200, 150, 320, 200})});
  auto dialog = record(2, {260, 200, 200, 120});
  dialog.title = "Save";
  dialog.transient_for = 1;
  apply(sev::Window{dialog});
  auto menu = record(3, {230, 180, 120, 160});
  menu.window_types = {static_cast<wv1::WindowType>(9)};
  menu.transient_for = 1;
  apply(sev::Window{menu});
  auto tool = record(4, {700, 150, 100, 60});
  // This window has no explicit type. Being undecorated and kept off the taskbar is what the later
  // checks expect to yield a utility window that takes no input.
  tool.states = {wv1::WindowState::SkipTaskbar};
  tool.decorations = false;
  apply(sev::Window{tool});
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(host->local_window(id)) << id;
  paint(1, 320, 200, {0x20, 0x80, 0xC0, 0xFF});
  paint(2, 200, 120, {0xF0, 0xF0, 0xF0, 0xFF});
  paint(3, 120, 160, {0xFF, 0xFF, 0x00, 0xFF});
  paint(4, 100, 60, {0x00, 0xC0, 0x40, 0xFF});
  // Sent once all four canvases hold their pixels, so each window has content to present.
  apply(sev::CanvasesChanged{{1, 2, 3, 4}});
  // Mapping is asynchronous under X11, so the server is polled until all four windows are viewable
  // before their properties are read.
  ASSERT_TRUE(pump_until([&] {
    for (std::uint64_t id = 1; id <= 4; ++id) {
      if (!server.viewable(xid(id))) return false;
    }
    return true;
  })) << "the windows were not mapped";

  // Every window, the dialog and the pop-ups too, carries the session's
  // class of its application, and names no missing group leader.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    EXPECT_EQ(server.wm_class(xid(id)).second, "Marquen.Norla.0a1b2c3d4e5f.org.example.Editor") << id;
    EXPECT_FALSE(server.names_a_missing_group_leader(xid(id))) << id;
  }
  EXPECT_EQ(server.utf8_property(xid(1), "_NET_WM_NAME"), "[Office] Marquen");
  EXPECT_EQ(server.utf8_property(xid(2), "_NET_WM_NAME"), "[Office] Save");
  EXPECT_EQ(server.transient_for(xid(2)), xid(1));
  auto dialog_types = server.atom_names(xid(2), "_NET_WM_WINDOW_TYPE");
  // Stops the test before element 0 of an empty list would be read.
  ASSERT_FALSE(dialog_types.empty());
  EXPECT_EQ(dialog_types[0], "_NET_WM_WINDOW_TYPE_DIALOG");
  auto menu_types = server.atom_names(xid(3), "_NET_WM_WINDOW_TYPE");
  ASSERT_FALSE(menu_types.empty());
  EXPECT_EQ(menu_types[0], "_NET_WM_WINDOW_TYPE_POPUP_MENU");
  // An override-redirect window is placed without the window manager, as is usual for X11 menus.
  EXPECT_TRUE(server.override_redirect(xid(3)));
  auto tool_types = server.atom_names(xid(4), "_NET_WM_WINDOW_TYPE");
  ASSERT_FALSE(tool_types.empty());
  EXPECT_EQ(tool_types[0], "_NET_WM_WINDOW_TYPE_UTILITY");
  EXPECT_FALSE(server.takes_input(xid(4)));
  auto tool_states = server.atom_names(xid(4), "_NET_WM_STATE");
  EXPECT_NE(std::find(tool_states.begin(), tool_states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), tool_states.end());

  // The canvas is on screen, exact (integer scale samples nearest).
  ASSERT_TRUE(pump_until([&] { return server.pixel(xid(4), 50, 30) == std::array<std::uint8_t, 3>{0x00, 0xC0, 0x40}; }));
  // This point avoids the windows above it: in window 1's coordinates the session places the
  // dialog at x 60 to 260 and the menu at x 30 to 150.
  EXPECT_EQ(server.pixel(xid(1), 300, 10), (std::array<std::uint8_t, 3>{0x20, 0x80, 0xC0}));
  // An optional picture for a person to look at; its outcome does not affect the test.
  if (const char* shot = std::getenv("NORLA_SCREENSHOT")) {
    std::string cmd = std::string("import -window root ") + shot;
    (void)std::system(cmd.c_str());
  }

  // Keys typed on the real keyboard reach the session as codes and keysyms.
  std::string activate = "xdotool windowactivate --sync " + std::to_string(xid(1));
  ASSERT_EQ(std::system(activate.c_str()), 0);
  // The command waits for the activation itself, but the desktop object learns of it only by
  // dispatching events, so the loop must run until it agrees.
  ASSERT_TRUE(pump_until([&] { return desktop->foreground() == xid(1); }));
  (void)keys();
  // Keys reported earlier have just been drained, so what follows stems from this command.
  ASSERT_EQ(std::system("xdotool key a KP_5"), 0);
  std::vector<iv1::KeyInput> got;
  // Two keys with a press and a release each make four inputs. They are collected outside the
  // condition because every call to keys() removes what it returns, and they may arrive over
  // several rounds.
  ASSERT_TRUE(pump_until([&] {
    for (auto& k : keys()) got.push_back(k);
    return got.size() >= 4;
  }));
  // Gives the keysym of the first press with this code, or 0 if there was none, which then fails
  // the comparison.
  auto press = [&](std::string_view code) {
    auto it = std::find_if(got.begin(), got.end(), [&](auto& k) { return k.key == code && k.pressed; });
    return it == got.end() ? 0u : it->keysym;
  };
  // The code names the physical key and the keysym its meaning: in X11, 0x61 is the letter a and
  // 0xFFB5 is KP_5.
  EXPECT_EQ(press("KeyA"), 0x61u);
  EXPECT_EQ(press("Numpad5"), 0xFFB5u);
  // All input must be attributed to the activated window, by its session id and not its X11 id.
  for (const auto& k : got) EXPECT_EQ(k.window_id, 1u);
}

}  // namespace
}  // namespace desktop::native::host
