#pragma once

#include <optional>

#include "desktop/native/render/renderer.h"
#include "platform/window/window.h"

namespace desktop::native::render {

// A window of the window system as the renderer sees it. It borrows the
// window: whoever keeps both drops the window's surface first.
class WindowSystemWindow final : public RenderWindow {
 public:
  explicit WindowSystemWindow(const platform::window::Window& window) : window_(window) {}

  platform::NativeWindow native() const override { return window_.native(); }
  std::optional<platform::gpu::Extent> inner_size() const override {
    platform::window::Size s = window_.inner_size();
    return platform::gpu::Extent{s.width, s.height};
  }
  double scale_factor() const override { return window_.scale_factor(); }

 private:
  const platform::window::Window& window_;
};

}  // namespace desktop::native::render
