/*
 * Draws a host's windows on a graphics device: the factory creates a renderer, wraps it with a
 * presenter in one object, and that object passes surface requests on.
 */
#include "app/session/gpu_presenter.h"

#include "desktop/native/host/render_presenter.h"
#include "desktop/native/render/renderer.h"

namespace app::session {

namespace {

namespace render = ::desktop::native::render;

// Owns the renderer that the host's presenter borrows.
class GpuPresenter final : public native_host::WindowPresenter {
 public:
  // The renderer_ member must stay declared before presenter_, so that it is built first and
  // destroyed last.
  explicit GpuPresenter(render::Renderer renderer) : renderer_(std::move(renderer)), presenter_(renderer_) {}
  base::Result<std::unique_ptr<native_host::PresentSurface>, std::string> create_surface(pw::Window& window,
                                                                                      bool transparent,
                                                                                      bool stretch) override {
    return presenter_.create_surface(window, transparent, stretch);
  }

 private:
  render::Renderer renderer_;
  native_host::RenderPresenter presenter_;
};

}  // namespace

PresenterFactory gpu_presenter_factory() {
  return []() -> base::Result<std::unique_ptr<native_host::WindowPresenter>, std::string> {
    auto renderer = render::create_renderer();
    // No presenter is made without a renderer: the caller gets the error text.
    if (!renderer) return base::make_unexpected(renderer.error());
    return std::make_unique<GpuPresenter>(std::move(*renderer));
  };
}

}  // namespace app::session
