/*
 * Shows a session's canvas in a window through the GPU. Uploading copies the canvas's damaged
 * rectangles into a texture and notes them as undrawn; drawing acquires a frame, repaints the
 * parts of the window those rectangles reach, or all of it, and presents. The device belongs to
 * the renderer and can be lost at any step: it is then replaced and the renderer's generation goes
 * up, and each surface compares its own generation on its next use and is set up again. A surface
 * set up again has no canvas texture, so it needs an upload before it can draw.
 */
#include "desktop/native/render/renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "platform/gpu/main_thread.h"
#include "platform/gpu/vulkan_gpu.h"

namespace desktop::native::render {

namespace gpu = platform::gpu;

namespace {

constexpr std::string_view kTarget = "desktop_seamless::render";

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

void log_adapter(const gpu::AdapterInfo& a) {
  base::log::info(kTarget, "graphics adapter",
                  {{"adapter", a.name},
                   {"backend", a.backend},
                   {"kind", gpu::adapter_kind_name(a.kind)},
                   {"vendor", a.vendor},
                   {"device", a.device},
                   {"driver", a.driver}});
}

}  // namespace

// The renderer's own access to the private state of its two records.
struct Access {
  static Renderer make(GpuFactory f, std::unique_ptr<gpu::Gpu> g) {
    return Renderer(std::move(f), std::move(g));
  }

  // A lost device is replaced by a new one from the same maker; every
  // surface made with the old one is made again when next used.
  static void replace_lost_device(Renderer& r) {
    base::log::error(kTarget, "the graphics device was lost");
    // Pipelines belong to the device that made them, but their key holds only format and
    // transparency, so draw() would find the old ones again if they stayed.
    r.pipelines_.clear();
    auto made = r.make_gpu_();
    if (!made) {
      base::log::error(kTarget, "the graphics device could not be made again",
                       {{"error", made.error()}});
      // The lost device stays in place and the generation does not change, so the next call to
      // current() sees the loss and tries again.
      return;
    }
    r.gpu_ = std::move(*made);
    // From here on no existing surface matches, which makes current() run set_up() for each one
    // when it is next used.
    ++r.generation_;
    log_adapter(r.gpu_->adapter());
    base::log::info(kTarget, "graphics device ready");
  }

  // Steps 1 to 7 of making a surface: the window's size, the surface, and
  // the configuration chosen from what it offers.
  static base::Result<void, std::string> set_up(WindowSurface& s, Renderer& r) {
    // The old surface is released before another is made for the same window. If a later step
    // fails, surface_ stays null, and current() takes that as a reason to try again even when the
    // generations match.
    s.canvas_texture_.reset();
    s.surface_.reset();
    // An unknown or zero size becomes 1x1, because a surface cannot be configured without any
    // area.
    gpu::Extent size = s.window_->inner_size().value_or(gpu::Extent{1, 1});
    size.width = std::max<std::uint32_t>(size.width, 1);
    size.height = std::max<std::uint32_t>(size.height, 1);

    auto surface = r.gpu_->create_surface(s.window_->native());
    if (!surface) return base::make_unexpected(surface.error());
    gpu::SurfaceCapabilities caps = (*surface)->capabilities();
    if (caps.formats.empty() || caps.present_modes.empty()) {
      return base::make_unexpected(std::string("the adapter cannot present to this window"));
    }
    if (caps.alpha_modes.empty()) {
      return base::make_unexpected(std::string("the surface offers no alpha mode"));
    }
    auto has = [](const auto& list, auto v) {
      return std::find(list.begin(), list.end(), v) != list.end();
    };

    gpu::SurfaceConfiguration config;
    // A format that is not sRGB stores the shader's values without encoding them again. Only if
    // there is none does the first format offered serve.
    auto linear = std::find_if(caps.formats.begin(), caps.formats.end(),
                               [](gpu::TextureFormat f) { return !gpu::is_srgb(f); });
    config.format = linear != caps.formats.end() ? *linear : caps.formats.front();
    // Transparency is a wish: without premultiplied alpha the surface falls back to opaque, then
    // to whatever comes first. That is why transparent_ is set below from the mode chosen and not
    // from the request.
    if (s.transparent_asked_ && has(caps.alpha_modes, gpu::AlphaMode::premultiplied)) {
      config.alpha_mode = gpu::AlphaMode::premultiplied;
    } else if (has(caps.alpha_modes, gpu::AlphaMode::opaque)) {
      config.alpha_mode = gpu::AlphaMode::opaque;
    } else {
      config.alpha_mode = caps.alpha_modes.front();
    }
    // Automatic with vertical sync: relaxed where offered, else plain.
    config.present_mode = has(caps.present_modes, gpu::PresentMode::fifo_relaxed)
                              ? gpu::PresentMode::fifo_relaxed
                              : gpu::PresentMode::fifo;
    config.max_frame_latency = 1;
    config.width = size.width;
    config.height = size.height;
    auto extent = (*surface)->configure(config);
    if (!extent) return base::make_unexpected(extent.error());

    // A new surface holds no earlier picture, so the first draw must cover all of it, and a list
    // of single rectangles has no more use.
    s.redraw_all_ = true;
    s.undrawn_.clear();
    s.surface_ = std::move(*surface);
    s.configuration_ = config;
    // The extent that configure() returns can differ from the size asked for; scaling and drawing
    // go by this one.
    s.extent_ = *extent;
    s.transparent_ = config.alpha_mode == gpu::AlphaMode::premultiplied;
    // Stretching takes effect only on a surface that really became transparent.
    s.stretch_ = s.stretch_asked_ && s.transparent_;
    s.generation_ = r.generation_;
    return {};
  }

  // Only records the window and the wishes. The surface cannot be used until set_up() has run,
  // either from create_window_surface() or through current().
  static WindowSurface make_surface(std::shared_ptr<RenderWindow> w, bool transparent,
                                    bool stretch) {
    WindowSurface s(std::move(w));
    s.transparent_asked_ = transparent;
    s.stretch_asked_ = stretch;
    return s;
  }

  // Whether the surface belongs to the current device, remaking it when the
  // device was replaced.
  static bool current(WindowSurface& s, Renderer& r) {
    // The first check starts the replacement, the second catches one that failed and left the lost
    // device in place.
    if (r.gpu_->lost()) replace_lost_device(r);
    if (r.gpu_->lost()) return false;
    if (s.generation_ == r.generation_ && s.surface_ != nullptr) return true;
    if (auto ok = set_up(s, r); !ok) {
      base::log::warn(kTarget, "the window's surface could not be made again",
                      {{"error", ok.error()}});
      return false;
    }
    return true;
  }

  // Applies the stored configuration to the existing surface. On failure extent_ keeps its old
  // value; if the device was lost, the surface is remade by the next current().
  static void configure_again(WindowSurface& s, Renderer& r) {
    auto extent = s.surface_->configure(s.configuration_);
    if (!extent) {
      base::log::debug(kTarget, "the surface could not be configured", {{"error", extent.error()}});
      if (r.gpu_->lost()) replace_lost_device(r);
      return;
    }
    s.extent_ = *extent;
    s.redraw_all_ = true;
  }

  static void resize(WindowSurface& s, Renderer& r, std::uint32_t width, std::uint32_t height) {
    // A minimised window can report a zero size; the last configuration is kept for when it comes
    // back.
    if (width == 0 || height == 0) return;
    // Compared with the size last asked for, not with extent_: where the two differ, comparing
    // with extent_ would configure again on every call.
    if (width == s.configuration_.width && height == s.configuration_.height) return;
    s.configuration_.width = width;
    s.configuration_.height = height;
    if (!current(s, r)) return;
    configure_again(s, r);
  }

  static base::Result<CanvasTexture, std::string> make_texture(Renderer& r, std::uint32_t w,
                                                               std::uint32_t h,
                                                               bool integer_scale) {
    CanvasTexture t;
    auto texture = r.gpu_->create_texture(w, h);
    if (!texture) return base::make_unexpected(texture.error());
    // Room for the four floats of the view that draw() writes before each frame.
    auto view = r.gpu_->create_buffer(16);
    if (!view) return base::make_unexpected(view.error());
    t.texture = std::move(*texture);
    t.view_buffer = std::move(*view);
    // The filter is fixed in the bind group, so upload() can change it by making a new group
    // around the same texture and buffer.
    auto group = r.gpu_->create_bind_group(
        *t.texture, integer_scale ? gpu::Filter::nearest : gpu::Filter::linear, *t.view_buffer);
    if (!group) return base::make_unexpected(group.error());
    t.bind_group = std::move(*group);
    t.width = w;
    t.height = h;
    t.integer_scale = integer_scale;
    return t;
  }

  static void upload(WindowSurface& s, Renderer& r, session::Canvas& canvas) {
    const std::uint32_t w = canvas.width;
    const std::uint32_t h = canvas.height;
    if (w == 0 || h == 0) return;
    if (!current(s, r)) return;
    const std::uint32_t sw = s.extent_.width;
    const std::uint32_t sh = s.extent_.height;
    // Nearest sampling is used only for the same whole factor both ways. A canvas of 800x600 on
    // 1600x1200 gives 2 and 2; on 1600x600 nothing remains either, but 2 and 1 differ, so sampling
    // is linear.
    const bool integer_scale = sw % w == 0 && sh % h == 0 && sw / w == sh / h;

    if (!s.canvas_texture_ || s.canvas_texture_->width != w || s.canvas_texture_->height != h) {
      // The old texture is released before the new one is made. If that fails there is none, and
      // draw() returns false until an upload succeeds.
      s.canvas_texture_.reset();
      auto made = make_texture(r, w, h, integer_scale);
      if (!made) {
        base::log::warn(kTarget, "the canvas texture could not be made",
                        {{"error", made.error()}, {"canvas", size_text(w, h)}});
        if (r.gpu_->lost()) replace_lost_device(r);
        return;
      }
      s.canvas_texture_ = std::move(*made);
      s.redraw_all_ = true;
      // The new texture has none of the canvas yet, so the damage collected so far is widened to
      // the whole canvas.
      canvas.damage.assign(1, session::DamageRect{0, 0, w, h});
    } else if (s.canvas_texture_->integer_scale != integer_scale) {
      // The window's size changed the kind of scaling but not the canvas, so the pixels in the
      // texture stay valid and only the bind group is replaced. A failure returns before the
      // damage is taken, which leaves it for the next upload.
      CanvasTexture& t = *s.canvas_texture_;
      auto group = r.gpu_->create_bind_group(
          *t.texture, integer_scale ? gpu::Filter::nearest : gpu::Filter::linear, *t.view_buffer);
      if (!group) {
        base::log::warn(kTarget, "the canvas bind group could not be made",
                        {{"error", group.error()}});
        if (r.gpu_->lost()) replace_lost_device(r);
        return;
      }
      t.bind_group = std::move(*group);
      t.integer_scale = integer_scale;
      s.redraw_all_ = true;
    }

    std::vector<session::DamageRect> damage;
    // Taking the list empties the canvas's own, so each change is uploaded once. The returns above
    // come before this and leave the damage where it is.
    damage.swap(canvas.damage);
    if (damage.empty()) return;
    std::vector<gpu::Rect> rects;
    rects.reserve(damage.size());
    for (const auto& d : damage) {
      if (d.width == 0 || d.height == 0) continue;
      rects.push_back({d.x, d.y, d.width, d.height});
    }
    auto written = r.gpu_->write_texture(*s.canvas_texture_->texture, rects, canvas.pixels, w);
    if (!written) {
      // Nothing of it may be lost: the whole canvas goes with the next upload.
      base::log::warn(kTarget, "the canvas could not be uploaded", {{"error", written.error()}});
      canvas.damage.assign(1, session::DamageRect{0, 0, w, h});
      if (r.gpu_->lost()) replace_lost_device(r);
      return;
    }
    // Uploads can outnumber draws, so the list is bounded: past kMaxDamageRects a full redraw
    // replaces it. While a full redraw is due, nothing needs to be listed.
    if (s.undrawn_.size() + damage.size() > session::kMaxDamageRects) {
      s.redraw_all_ = true;
      s.undrawn_.clear();
    } else if (!s.redraw_all_) {
      s.undrawn_.insert(s.undrawn_.end(), damage.begin(), damage.end());
    }
  }

  // The window pixels a changed canvas rectangle can reach: a pixel covers
  // `fx` x `fy` window pixels, linear sampling reaches one pixel further,
  // and a change at the right or bottom edge continues to the window's.
  static std::vector<gpu::Rect> window_rects(const WindowSurface& s, float fx, float fy) {
    const CanvasTexture& t = *s.canvas_texture_;
    const float sw = static_cast<float>(s.extent_.width);
    const float sh = static_cast<float>(s.extent_.height);
    std::vector<gpu::Rect> out;
    for (const auto& d : s.undrawn_) {
      // Rounds outward so that no touched pixel is missed. With fx = 2, a change at x = 10 of
      // width 5 reaches from (10 - 1) * 2 = 18 to (15 + 1) * 2 = 32; at x = 0 the result of -2 is
      // clamped to 0.
      float x0 = std::clamp(std::floor((static_cast<float>(d.x) - 1.0f) * fx), 0.0f, sw);
      float y0 = std::clamp(std::floor((static_cast<float>(d.y) - 1.0f) * fy), 0.0f, sh);
      float x1 =
          d.x + d.width >= t.width
              ? sw
              : std::clamp(std::ceil((static_cast<float>(d.x + d.width) + 1.0f) * fx), 0.0f, sw);
      float y1 =
          d.y + d.height >= t.height
              ? sh
              : std::clamp(std::ceil((static_cast<float>(d.y + d.height) + 1.0f) * fy), 0.0f, sh);
      // A canvas larger than the window can change outside the visible part; clamping leaves such
      // a rectangle without area.
      if (x1 <= x0 || y1 <= y0) continue;
      out.push_back({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                     static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
    }
    return out;
  }

  // Returns true only once a frame was handed over for presenting. After false the pending changes
  // are still pending, or have become a full redraw, so the caller can simply try again later.
  static bool draw(WindowSurface& s, Renderer& r, const RenderWindow& window) {
    if (!s.canvas_texture_) return false;
    // current() may run set_up(), which drops the canvas texture, so it has to be checked a second
    // time before it is used.
    if (!current(s, r) || !s.canvas_texture_) return false;
    CanvasTexture& t = *s.canvas_texture_;
    const float scale = static_cast<float>(window.scale_factor());
    std::array<float, 4> view{1.0f, 1.0f, 0.0f, 0.0f};
    if (!s.stretch_) {
      // The view holds the window's size measured in canvases. A surface 1600 wide with a canvas
      // of 800 gives 2 at scale 1, so the canvas covers half the width, and 1 at scale 2. When
      // stretching, both stay 1 and the canvas fills the window.
      view[0] = static_cast<float>(s.extent_.width) / (static_cast<float>(t.width) * scale);
      view[1] = static_cast<float>(s.extent_.height) / (static_cast<float>(t.height) * scale);
    }
    if (base::log::enabled(base::log::Level::debug, kTarget)) {
      std::ostringstream extent;
      extent << "(" << view[0] << ", " << view[1] << ")";
      base::log::debug(kTarget, "drawing a window",
                       {{"window", size_text(s.extent_.width, s.extent_.height)},
                        {"canvas", size_text(t.width, t.height)},
                        {"transparent", s.transparent_},
                        {"stretch", s.stretch_},
                        {"extent", extent.str()}});
    }
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), view.data(), bytes.size());
    // Written before a frame is acquired, so that a failure here leaves no frame taken and not
    // presented.
    if (auto ok = r.gpu_->write_buffer(*t.view_buffer, bytes); !ok) return failed(r, ok.error());

    gpu::Acquired acquired = s.surface_->acquire();
    switch (acquired.status) {
      case gpu::AcquireStatus::success:
      // A suboptimal frame can still be drawn to and presented.
      case gpu::AcquireStatus::suboptimal:
        break;
      case gpu::AcquireStatus::timeout:
      case gpu::AcquireStatus::occluded:
      case gpu::AcquireStatus::validation:
        base::log::debug(kTarget, "no surface texture to draw to",
                         {{"status", gpu::acquire_status_name(acquired.status)}});
        return false;
      case gpu::AcquireStatus::outdated:
      case gpu::AcquireStatus::lost:
        base::log::debug(kTarget, "no surface texture to draw to",
                         {{"status", gpu::acquire_status_name(acquired.status)}});
        // This frame is skipped. Configuring again also asks for a full redraw, since the
        // surface's earlier contents no longer count.
        configure_again(s, r);
        return false;
      case gpu::AcquireStatus::device_lost:
        replace_lost_device(r);
        return false;
    }

    // Pipelines are made on first use and kept in the renderer, so windows with the same format
    // and transparency share one.
    PipelineKey key{s.configuration_.format, s.transparent_};
    auto it = r.pipelines_.find(key);
    if (it == r.pipelines_.end()) {
      auto made =
          r.gpu_->create_pipeline(key.format, key.transparent ? gpu::FragmentEntry::premultiplied
                                                              : gpu::FragmentEntry::opaque);
      if (!made) return failed(r, made.error());
      it = r.pipelines_.emplace(key, std::move(*made)).first;
    }
    // Nothing known to have changed is a redraw the window system asked
    // for: all of it.
    std::vector<gpu::Rect> changed;
    // Repainting parts is right only if the view equals the one last drawn; otherwise every canvas
    // pixel may have moved in the window.
    if (!s.redraw_all_ && view[0] == s.drawn_extent_[0] && view[1] == s.drawn_extent_[1]) {
      changed = window_rects(
          s, static_cast<float>(s.extent_.width) / (view[0] * static_cast<float>(t.width)),
          static_cast<float>(s.extent_.height) / (view[1] * static_cast<float>(t.height)));
    }
    if (auto ok = r.gpu_->draw(*acquired.frame, *it->second, *t.bind_group, changed); !ok) {
      return failed(r, ok.error());
    }
    s.surface_->present(std::move(acquired.frame));
    // Cleared only now, after the draw went through; the earlier returns must leave these changes
    // for the next try.
    s.undrawn_.clear();
    s.redraw_all_ = false;
    s.drawn_extent_ = {view[0], view[1]};
    return true;
  }

  // Always returns false, so draw() can log, replace a lost device and give up in one statement.
  static bool failed(Renderer& r, const std::string& error) {
    base::log::warn(kTarget, "the window could not be drawn", {{"error", error}});
    if (r.gpu_->lost()) replace_lost_device(r);
    return false;
  }
};

Renderer::~Renderer() = default;
WindowSurface::~WindowSurface() = default;

base::Result<Renderer, std::string> create_renderer() {
  return create_renderer([] { return gpu::create_vulkan_gpu(); });
}

// The maker is called here and then kept in the renderer, because replace_lost_device() needs it
// again for every later device.
base::Result<Renderer, std::string> create_renderer(GpuFactory make_gpu) {
  NORLA_GPU_ON_MAIN_THREAD();
  auto made = make_gpu();
  if (!made) return base::make_unexpected("no graphics adapter: " + made.error());
  log_adapter((*made)->adapter());
  base::log::info(kTarget, "graphics device ready");
  return Access::make(std::move(make_gpu), std::move(*made));
}

base::Result<WindowSurface, std::string> create_window_surface(Renderer& renderer,
                                                               std::shared_ptr<RenderWindow> window,
                                                               bool transparent, bool stretch) {
  NORLA_GPU_ON_MAIN_THREAD();
  // Replaced first, so that the new surface is made on a working device and carries its
  // generation.
  if (renderer.gpu().lost()) Access::replace_lost_device(renderer);
  WindowSurface s = Access::make_surface(std::move(window), transparent, stretch);
  if (auto ok = Access::set_up(s, renderer); !ok) {
    return base::make_unexpected("the window cannot be drawn: " + ok.error());
  }
  return s;
}

// Draws nothing itself: a changed size configures the surface and marks it for a full redraw,
// which the next draw_window() carries out.
void resize_surface(WindowSurface& surface, Renderer& renderer, std::uint32_t width,
                    std::uint32_t height) {
  NORLA_GPU_ON_MAIN_THREAD();
  Access::resize(surface, renderer, width, height);
}

// Changes the canvas: its damage is taken on success and set to the whole canvas when the write
// fails, so the caller should not clear it.
void upload_canvas(WindowSurface& surface, Renderer& renderer, session::Canvas& canvas) {
  NORLA_GPU_ON_MAIN_THREAD();
  Access::upload(surface, renderer, canvas);
}

// Needs an earlier successful upload_canvas(), and another one after the surface was remade; until
// then it returns false.
bool draw_window(WindowSurface& surface, Renderer& renderer, const RenderWindow& window) {
  NORLA_GPU_ON_MAIN_THREAD();
  return Access::draw(surface, renderer, window);
}

}  // namespace desktop::native::render
