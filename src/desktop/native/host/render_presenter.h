#pragma once

// The host's presentation surfaces on the process's renderer.

#include <memory>

#include "desktop/native/host/presenter.h"
#include "desktop/native/render/renderer.h"

namespace desktop::native::host {

// Borrows the renderer; the application keeps it for the process's life.
class RenderPresenter final : public WindowPresenter {
 public:
  explicit RenderPresenter(render::Renderer& renderer) : renderer_(renderer) {}
  base::Result<std::unique_ptr<PresentSurface>, std::string> create_surface(platform::window::Window& window,
                                                                            bool transparent, bool stretch) override;

 private:
  render::Renderer& renderer_;
};

}  // namespace desktop::native::host
