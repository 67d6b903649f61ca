#pragma once

// Puts the pixels of each remote window on screen: one graphics device for
// the process and one presentation surface per local window. A window's
// canvas is copied to a texture, changed rectangles only, and drawn over
// the window with one full-target triangle. Main thread only; failures are
// logged under "desktop_seamless::render" and never shown to the user.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "desktop/session/canvas/canvas.h"
#include "platform/gpu/gpu.h"
#include "platform/native_window.h"

namespace desktop::native::render {

// What the renderer needs of a local window.
class RenderWindow {
 public:
  virtual ~RenderWindow() = default;
  virtual platform::NativeWindow native() const = 0;
  // The client area in physical pixels; absent when the window system
  // cannot tell.
  virtual std::optional<platform::gpu::Extent> inner_size() const = 0;
  // Physical pixels per logical pixel (1.5 at 144 DPI).
  virtual double scale_factor() const = 0;
};

// Windows with the same surface format and transparency share a pipeline.
struct PipelineKey {
  platform::gpu::TextureFormat format;
  bool transparent;
  auto operator<=>(const PipelineKey&) const = default;
};

using GpuFactory = std::function<base::Result<std::unique_ptr<platform::gpu::Gpu>, std::string>()>;

// The one graphics device of the process. Lent to the window host for each
// call; never shared between threads.
class Renderer {
 public:
  Renderer(Renderer&&) = default;
  Renderer& operator=(Renderer&&) = default;
  ~Renderer();

  platform::gpu::Gpu& gpu() { return *gpu_; }
  std::size_t pipeline_count() const { return pipelines_.size(); }

 private:
  friend struct Access;
  Renderer(GpuFactory make_gpu, std::unique_ptr<platform::gpu::Gpu> gpu)
      : make_gpu_(std::move(make_gpu)), gpu_(std::move(gpu)) {}

  GpuFactory make_gpu_;
  std::unique_ptr<platform::gpu::Gpu> gpu_;
  // Bumped when a lost device is replaced; surfaces of an older one are
  // made again before use.
  std::uint64_t generation_ = 1;
  std::map<PipelineKey, std::unique_ptr<platform::gpu::Pipeline>> pipelines_;
};

// The GPU copy of one canvas.
struct CanvasTexture {
  std::unique_ptr<platform::gpu::Texture> texture;
  std::unique_ptr<platform::gpu::Buffer> view_buffer;  // the 16-byte View
  std::unique_ptr<platform::gpu::BindGroup> bind_group;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool integer_scale = false;  // the bind group samples nearest
};

// One local window's presentation surface; lives and dies with the window's
// record in the host.
class WindowSurface {
 public:
  WindowSurface(WindowSurface&&) = default;
  WindowSurface& operator=(WindowSurface&&) = default;
  ~WindowSurface();

  bool has_canvas_texture() const { return canvas_texture_.has_value(); }
  const platform::gpu::SurfaceConfiguration& configuration() const { return configuration_; }
  // The size of the surface's images, physical pixels.
  platform::gpu::Extent extent() const { return extent_; }
  bool transparent() const { return transparent_; }
  bool stretch() const { return stretch_; }
  const std::optional<CanvasTexture>& canvas_texture() const { return canvas_texture_; }

 private:
  friend struct Access;
  explicit WindowSurface(std::shared_ptr<RenderWindow> window) : window_(std::move(window)) {}

  std::shared_ptr<RenderWindow> window_;
  bool transparent_asked_ = false;
  bool stretch_asked_ = false;
  // Dropped before the surface so nothing drawn outlives its target.
  std::optional<CanvasTexture> canvas_texture_;
  std::unique_ptr<platform::gpu::Surface> surface_;
  platform::gpu::SurfaceConfiguration configuration_;
  platform::gpu::Extent extent_;
  bool transparent_ = false;
  bool stretch_ = false;
  std::uint64_t generation_ = 0;
  // What changed on the texture since the frame presented last, in canvas
  // pixels, so that a surface that keeps its frame redraws only that.
  std::vector<session::DamageRect> undrawn_;
  bool redraw_all_ = true;
  std::array<float, 2> drawn_extent_{0.0f, 0.0f};
};

// The device of the machine's Vulkan driver (a GPU, else the CPU device).
// Blocks until the device is ready. Its failure reads "no graphics adapter: "
// and the device's own; a window surface's reads "the window cannot be
// drawn: " and the cause.
base::Result<Renderer, std::string> create_renderer();
// The same over another device maker; it is asked again when the device is
// lost.
base::Result<Renderer, std::string> create_renderer(GpuFactory make_gpu);

base::Result<WindowSurface, std::string> create_window_surface(Renderer& renderer,
                                                               std::shared_ptr<RenderWindow> window,
                                                               bool transparent, bool stretch);

// A new inner size of the window, physical pixels; a zero or unchanged size
// is ignored.
void resize_surface(WindowSurface& surface, Renderer& renderer, std::uint32_t width,
                    std::uint32_t height);

// Copies the canvas's changed areas (all of it for a new texture) to the
// GPU and empties its damage. The caller holds the canvas's lock.
void upload_canvas(WindowSurface& surface, Renderer& renderer, session::Canvas& canvas);

// Draws the window's texture and presents it; true when a frame was shown.
bool draw_window(WindowSurface& surface, Renderer& renderer, const RenderWindow& window);

}  // namespace desktop::native::render
