// The preedit popup on the test display, drawn by the renderer on lavapipe:
// an unmanaged window at the caret whose pixels are the painted popup.
#include "desktop/native/preedit/preedit_window.h"
// gtest before Xlib, whose macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "desktop/native/host/render_presenter.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/window/testing/x11_server_view.h"
#include "platform/window/x11_desktop.h"

namespace desktop::native::preedit {
namespace {

using namespace std::chrono_literals;
namespace pw = platform::window;

// dispatch() needs a sink, but the test reads its results from the server, so events are dropped.
class Ignore final : public pw::WindowEventSink {
 public:
  void window_event(pw::WindowId, pw::WindowEvent) override {}
};

// Shows a popup with a selected clause, paints the same picture directly with paint_preedit(), and
// compares the two pixel by pixel.
TEST(PreeditDisplayTest, ThePopupOnScreenIsThePaintedPicture) {
  platform::gpu::testing::use_lavapipe();
  pw::testing::X11ServerView server;
  ASSERT_TRUE(server.d());
  auto desktop = pw::open_x11_desktop();
  ASSERT_TRUE(desktop) << desktop.error();
  auto renderer = render::create_renderer();
  ASSERT_TRUE(renderer) << renderer.error();
  host::RenderPresenter presenter(*renderer);
  Ignore sink;
  {
    PreeditWindow popup(**desktop, [&] { return &presenter; });
    const std::string text = "ni\xE4\xBD\xA0\xE5\xA5\xBD";  // ni你好
    // Bytes 2 to 8 are the two three-byte characters after "ni". Scale 1.0 means 96 DPI, so the
    // expected picture below uses the font and measures of 96.
    auto at = popup.show(text, std::pair<std::size_t, std::size_t>{2, 8}, {300, 200, 2, 20}, 1.0);
    ASSERT_TRUE(at);

    auto font = MessageFont::open(96);
    ASSERT_TRUE(font);
    const Pixmap expected = paint_preedit(**font, preedit_measures(96), text, std::pair<std::size_t, std::size_t>{2, 8});
    ASSERT_EQ(at->width, expected.width);

    ::Window xid = 0;
    // Looks for a viewable override-redirect window with exactly the returned rectangle. Its
    // corner pixel must also have the frame's colour, so a window that is mapped but not yet drawn
    // does not count.
    auto on_screen = [&] {
      // Cleared on each try, so an id found earlier cannot outlive its window.
      xid = 0;
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(server.d(), DefaultRootWindow(server.d()), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          if (server.override_redirect(children[i]) && server.viewable(children[i]) &&
              server.client_rect(children[i]) == *at) {
            xid = children[i];
          }
        }
        if (children) XFree(children);
      }
      return xid != 0 && server.pixel(xid, 0, 0) == expected.at(0, 0);
    };
    // The server maps and draws in its own time, so the test polls for up to 10 seconds and
    // dispatches between tries.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!on_screen() && std::chrono::steady_clock::now() < end) {
      (*desktop)->dispatch(sink);
      std::this_thread::sleep_for(10ms);
    }
    // Tells a missing window from a wrongly drawn one, which the pixel comparison below reports.
    ASSERT_NE(xid, 0u) << "no unmanaged popup at the caret";
    EXPECT_FALSE(server.takes_input(xid));
    // Every pixel as painted: frame, background, glyphs, underlines.
    int differing = 0;
    for (std::uint32_t y = 0; y < expected.height; ++y) {
      // Counts the mismatches instead of stopping at the first, so a failure shows how much
      // differs.
      for (std::uint32_t x = 0; x < expected.width; ++x) differing += server.pixel(xid, x, y) != expected.at(x, y);
    }
    EXPECT_EQ(differing, 0);
    if (const char* shot = std::getenv("NORLA_SCREENSHOT")) {
      std::string cmd = std::string("import -window root -crop 200x80+250+170 ") + shot;
      (void)std::system(cmd.c_str());
    }
    popup.hide();
    (*desktop)->dispatch(sink);
  }
}

}  // namespace
}  // namespace desktop::native::preedit
