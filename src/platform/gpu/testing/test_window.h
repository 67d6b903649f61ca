#pragma once

// Test-only: a plain SDL window on the test display to present into, and
// its pixels as the X server holds them.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/native_window.h"

struct SDL_Window;

namespace platform::gpu::testing {

class TestWindow {
 public:
  // A window with a client area of width x height, shown and on screen
  // unless `shown` is false; absent when SDL cannot make one.
  static std::unique_ptr<TestWindow> open(std::uint32_t width, std::uint32_t height,
                                          bool shown = true);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  NativeWindow native() const { return native_; }
  // Shows the window and waits until it is on screen.
  bool show();
  // The client area's size as the X server reports it.
  Extent size() const;
  // Asks for a new client size and waits until the X server has it.
  bool resize(std::uint32_t width, std::uint32_t height);
  // The client area's pixels as R, G, B, A (alpha 255) rows, read from the
  // X server after everything sent to it was handled.
  std::vector<std::uint8_t> read_back() const;

 private:
  TestWindow() = default;
  SDL_Window* window_ = nullptr;
  NativeWindow native_;
};

}  // namespace platform::gpu::testing
