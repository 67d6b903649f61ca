/*
 * Gives a test a real X11 window through SDL and lets it check what reached the screen by asking
 * the X server directly. open() creates the window hidden, takes the X display and window id from
 * SDL and, if asked, shows it. Since the server and the window manager act later than the request,
 * show() and resize() poll until the server's answer matches or time runs out.
 */
#include "platform/gpu/testing/test_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace platform::gpu::testing {
namespace {

Display* display_of(const NativeWindow& n) { return static_cast<Display*>(n.x11_display); }

// Tries the condition about every 10 ms for up to 10 seconds, pumping SDL events before each try
// so that SDL keeps handling the window meanwhile; false means the time ran out.
template <typename Pred>
bool wait_for(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    SDL_PumpEvents();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::unique_ptr<TestWindow> TestWindow::open(std::uint32_t width, std::uint32_t height, bool shown) {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "SDL video: %s\n", SDL_GetError());
    return nullptr;
  }
  std::unique_ptr<TestWindow> w(new TestWindow());
  w->window_ = SDL_CreateWindow("gpu test", 40, 40, static_cast<int>(width),
                                static_cast<int>(height), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  if (w->window_ == nullptr) {
    std::fprintf(stderr, "SDL window: %s\n", SDL_GetError());
    return nullptr;
  }
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // The other methods talk to Xlib, so a window from another SDL video driver is refused.
  if (!SDL_GetWindowWMInfo(w->window_, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  w->native_ = {info.info.x11.display, static_cast<std::uint64_t>(info.info.x11.window)};
  if (shown && !w->show()) return nullptr;
  return w;
}

bool TestWindow::show() {
  SDL_ShowWindow(window_);
  Display* d = display_of(native_);
  return wait_for([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(d, static_cast<::Window>(native_.x11_window), &a) &&
           a.map_state == IsViewable;
  });
}

TestWindow::~TestWindow() {
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

Extent TestWindow::size() const {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display_of(native_), static_cast<::Window>(native_.x11_window), &a))
    return {};
  return {static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)};
}

bool TestWindow::resize(std::uint32_t width, std::uint32_t height) {
  SDL_SetWindowSize(window_, static_cast<int>(width), static_cast<int>(height));
  // A window manager that refuses the size makes this false after the timeout.
  return wait_for([&] { return size() == Extent{width, height}; });
}

std::vector<std::uint8_t> TestWindow::read_back() const {
  Display* d = display_of(native_);
  XSync(d, False);
  Extent e = size();
  std::vector<std::uint8_t> out;
  XImage* image = XGetImage(d, static_cast<::Window>(native_.x11_window), 0, 0, e.width, e.height,
                            AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.reserve(std::size_t{e.width} * e.height * 4);
  for (std::uint32_t y = 0; y < e.height; ++y) {
    for (std::uint32_t x = 0; x < e.width; ++x) {
      unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      // The fixed shifts fit masks of 0xff0000, 0xff00 and 0xff: a pixel of 0x112233 comes out as
      // 0x11, 0x22, 0x33, 255.
      out.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
      out.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
      out.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
      out.push_back(255);
    }
  }
  XDestroyImage(image);
  return out;
}

}  // namespace platform::gpu::testing
