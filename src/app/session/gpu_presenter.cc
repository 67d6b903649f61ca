#include "app/session/gpu_presenter.h"

#include "desktop/seamless/host/render_presenter.h"
#include "desktop/seamless/render/renderer.h"

namespace app::session {

namespace {

namespace render = ::desktop::seamless::render;

// Owns the renderer that the host's presenter borrows.
class GpuPresenter final : public seamless::WindowPresenter {
 public:
  explicit GpuPresenter(render::Renderer renderer) : renderer_(std::move(renderer)), presenter_(renderer_) {}
  base::Result<std::unique_ptr<seamless::PresentSurface>, std::string> create_surface(pw::Window& window,
                                                                                      bool transparent,
                                                                                      bool stretch) override {
    return presenter_.create_surface(window, transparent, stretch);
  }

 private:
  render::Renderer renderer_;
  seamless::RenderPresenter presenter_;
};

}  // namespace

PresenterFactory gpu_presenter_factory() {
  return []() -> base::Result<std::unique_ptr<seamless::WindowPresenter>, std::string> {
    auto renderer = render::create_renderer();
    if (!renderer) return base::make_unexpected(renderer.error());
    return std::make_unique<GpuPresenter>(std::move(*renderer));
  };
}

}  // namespace app::session
