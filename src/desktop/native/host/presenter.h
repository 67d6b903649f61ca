#pragma once

// What the window host needs of the renderer and of the input method's
// preedit popup: narrow seams, so the host's logic runs on the fake desktop
// with recording stand-ins and on the real one with the GPU renderer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "desktop/session/canvas/canvas.h"
#include "platform/window/window.h"

namespace desktop::native::host {

// One local window's presentation surface with the GPU copy of its canvas.
class PresentSurface {
 public:
  virtual ~PresentSurface() = default;
  // A new inner size, physical pixels.
  virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
  // Copies the canvas's damage and empties it; the caller holds its lock.
  virtual void upload(session::Canvas& canvas) = 0;
  // Draws and presents; true when a frame was shown.
  virtual bool draw() = 0;
  virtual bool has_canvas_texture() const = 0;
};

class WindowPresenter {
 public:
  virtual ~WindowPresenter() = default;
  // `stretch` draws the canvas over the whole window (tool surfaces).
  virtual base::Result<std::unique_ptr<PresentSurface>, std::string> create_surface(
      platform::window::Window& window, bool transparent, bool stretch) = 0;
};

// The popup that shows the input method's preedit text next to the caret.
class PreeditDisplay {
 public:
  virtual ~PreeditDisplay() = default;
  // `cursor` is a byte range of the text; `anchor` the caret on screen,
  // physical pixels. The popup's rectangle on screen, or none.
  virtual std::optional<platform::window::Rect> show(std::string_view text,
                                                     std::optional<std::pair<std::size_t, std::size_t>> cursor,
                                                     platform::window::Rect anchor, double scale) = 0;
  virtual void hide() = 0;
  virtual bool shown() const = 0;
};

}  // namespace desktop::native::host
