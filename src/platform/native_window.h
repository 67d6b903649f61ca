#pragma once

#include <cstdint>

namespace platform {

// What the graphics layer needs to present into a window of the window
// system: the X11 connection the window lives on and its id. The window
// system owns both; the graphics layer only borrows them.
struct NativeWindow {
  void* x11_display = nullptr;  // Display*
  std::uint64_t x11_window = 0;  // Window
};

}  // namespace platform
