/*
 * Adapts the host's presentation seam to the GPU renderer. create_surface wraps the platform
 * window for the renderer, has a window surface made for it and returns both as one
 * PresentSurface. Later resizes, uploads and draws go straight to the renderer's free functions,
 * on the one borrowed renderer.
 */
#include "desktop/native/host/render_presenter.h"

namespace desktop::native::host {
namespace {

// The window as the renderer sees it; the surface never outlives it, as
// both belong to one LocalWindow and the surface goes first.
class RenderedWindow final : public render::RenderWindow {
 public:
  explicit RenderedWindow(platform::window::Window& w) : w_(w) {}
  platform::NativeWindow native() const override { return w_.native(); }
  // Always has a value here, though the interface allows none; a window of no size gives an extent
  // of zeros.
  std::optional<platform::gpu::Extent> inner_size() const override {
    auto s = w_.inner_size();
    return platform::gpu::Extent{s.width, s.height};
  }
  double scale_factor() const override { return w_.scale_factor(); }

 private:
  platform::window::Window& w_;
};

class RenderSurface final : public PresentSurface {
 public:
  RenderSurface(render::Renderer& r, std::shared_ptr<RenderedWindow> w, render::WindowSurface s)
      : renderer_(r), window_(std::move(w)), surface_(std::move(s)) {}
  void resize(std::uint32_t width, std::uint32_t height) override {
    render::resize_surface(surface_, renderer_, width, height);
  }
  void upload(session::Canvas& canvas) override { render::upload_canvas(surface_, renderer_, canvas); }
  bool draw() override { return render::draw_window(surface_, renderer_, *window_); }
  bool has_canvas_texture() const override { return surface_.has_canvas_texture(); }

 private:
  render::Renderer& renderer_;
  // Declared before surface_, so the surface is destroyed first and the window adapter after it.
  std::shared_ptr<RenderedWindow> window_;
  render::WindowSurface surface_;
};

}  // namespace

base::Result<std::unique_ptr<PresentSurface>, std::string> RenderPresenter::create_surface(
    platform::window::Window& window, bool transparent, bool stretch) {
  auto w = std::make_shared<RenderedWindow>(window);
  // Gets a copy of the pointer, since the RenderSurface made below still needs w.
  auto s = render::create_window_surface(renderer_, w, transparent, stretch);
  if (!s) return tl::make_unexpected(s.error());
  return std::unique_ptr<PresentSurface>(std::make_unique<RenderSurface>(renderer_, std::move(w), std::move(*s)));
}

}  // namespace desktop::native::host
