#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/native_window.h"

// The graphics device as the renderer of remote windows needs it: one
// adapter and device, presentation surfaces of native windows, RGBA8
// textures filled from damaged rectangles, and one full-target triangle per
// frame. Every operation runs on the main thread and asserts so. Failures
// are values carrying a text for the log; none of them is shown to the user.
namespace platform::gpu {

enum class TextureFormat {
  bgra8_unorm,
  bgra8_srgb,
  rgba8_unorm,
  rgba8_srgb,
  a2b10g10r10_unorm,
  rgba16_float,
  other,  // a format the renderer never draws into by choice
};
std::string_view format_name(TextureFormat f);
bool is_srgb(TextureFormat f);

enum class PresentMode { fifo, fifo_relaxed, mailbox, immediate };
std::string_view present_mode_name(PresentMode m);

enum class AlphaMode { opaque, premultiplied, postmultiplied, inherit };
std::string_view alpha_mode_name(AlphaMode m);

enum class Filter { nearest, linear };

enum class AdapterKind { integrated, discrete, virtual_gpu, cpu, other };
std::string_view adapter_kind_name(AdapterKind k);

struct AdapterInfo {
  std::string name;
  std::string backend;
  AdapterKind kind = AdapterKind::other;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  std::string driver;
  std::uint32_t max_texture_dimension = 0;
};

// What a surface offers on this device, in the surface's order of
// preference. Empty lists mean the device cannot present to it.
struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<PresentMode> present_modes;
  std::vector<AlphaMode> alpha_modes;
};

struct SurfaceConfiguration {
  TextureFormat format = TextureFormat::bgra8_unorm;
  std::uint32_t width = 1;   // physical pixels
  std::uint32_t height = 1;
  PresentMode present_mode = PresentMode::fifo;
  std::uint32_t max_frame_latency = 1;
  AlphaMode alpha_mode = AlphaMode::opaque;

  bool operator==(const SurfaceConfiguration&) const = default;
};

struct Extent {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Extent&) const = default;
};

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// The outcome of asking a surface for its next image.
enum class AcquireStatus {
  success,
  suboptimal,  // usable, but the surface no longer matches its window exactly
  timeout,
  occluded,
  outdated,    // the configuration no longer fits the window: configure again
  lost,        // the surface itself is gone: configure again (it is remade)
  validation,  // the surface was used wrongly (not configured, for instance)
  device_lost,  // the device is gone; nothing drawn with it works any more
};
std::string_view acquire_status_name(AcquireStatus s);

// Which fragment stage a pipeline runs: alpha forced to 1, or colour
// premultiplied by the canvas's alpha for a surface that composes with it.
enum class FragmentEntry { opaque, premultiplied };

// A sampled RGBA8 (unsigned normalised, not sRGB) texture, written only
// through Gpu::write_texture.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual Extent extent() const = 0;
};

// A small uniform buffer, written through Gpu::write_buffer.
class Buffer {
 public:
  virtual ~Buffer() = default;
};

// A texture, one of the device's two samplers and a uniform buffer, bound
// together for drawing. It keeps neither alive: its owner must keep them.
class BindGroup {
 public:
  virtual ~BindGroup() = default;
};

// The canvas pipeline for one target format and fragment entry.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual TextureFormat format() const = 0;
};

// One acquired surface image; drawn into once, then presented.
class Frame {
 public:
  virtual ~Frame() = default;
};

struct Acquired {
  AcquireStatus status = AcquireStatus::validation;
  std::unique_ptr<Frame> frame;  // set for success and suboptimal only
};

// The presentation surface of one native window.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual SurfaceCapabilities capabilities() = 0;
  // Applies the configuration and gives the size of the images it made:
  // the window's own size where the window system fixes it, else the one
  // asked for.
  virtual base::Result<Extent, std::string> configure(const SurfaceConfiguration& config) = 0;
  virtual Acquired acquire() = 0;
  // Presents a frame that was drawn into. A window that changed under it
  // makes the next acquire report outdated (or lost).
  virtual void present(std::unique_ptr<Frame> frame) = 0;
};

// An image of the device's own that is drawn into like a surface image and
// read back, for measuring and checking drawing without a window system.
class OffscreenTarget {
 public:
  virtual ~OffscreenTarget() = default;
  virtual Extent extent() const = 0;
  // Waits for the drawing and gives the pixels, 4 bytes each in the
  // target's format order, rows top to bottom without padding.
  virtual base::Result<std::vector<std::uint8_t>, std::string> read() = 0;
};

class Gpu {
 public:
  virtual ~Gpu() = default;

  virtual const AdapterInfo& adapter() const = 0;

  // The window must outlive the surface.
  virtual base::Result<std::unique_ptr<Surface>, std::string> create_surface(
      const NativeWindow& window) = 0;
  virtual base::Result<std::unique_ptr<Texture>, std::string> create_texture(
      std::uint32_t width, std::uint32_t height) = 0;
  virtual base::Result<std::unique_ptr<Buffer>, std::string> create_buffer(std::size_t size) = 0;
  virtual base::Result<std::unique_ptr<BindGroup>, std::string> create_bind_group(
      Texture& texture, Filter filter, Buffer& buffer) = 0;
  virtual base::Result<std::unique_ptr<Pipeline>, std::string> create_pipeline(
      TextureFormat format, FragmentEntry entry) = 0;
  virtual base::Result<std::unique_ptr<OffscreenTarget>, std::string> create_offscreen_target(
      TextureFormat format, std::uint32_t width, std::uint32_t height) = 0;

  // Copies the rectangles, in order, from `pixels` (RGBA8 rows of
  // `row_pixels` pixels each, covering the whole texture) into the texture
  // at the same places. Only the rectangles' bytes travel.
  virtual base::Result<void, std::string> write_texture(Texture& texture,
                                                        std::span<const Rect> rects,
                                                        std::span<const std::uint8_t> pixels,
                                                        std::uint32_t row_pixels) = 0;
  virtual base::Result<void, std::string> write_buffer(Buffer& buffer,
                                                       std::span<const std::uint8_t> bytes) = 0;

  // Clears the target to transparent black and draws the full-target
  // triangle with the pipeline and bind group, then submits the work.
  virtual base::Result<void, std::string> draw(Frame& frame, Pipeline& pipeline,
                                               BindGroup& bind_group) = 0;
  virtual base::Result<void, std::string> draw(OffscreenTarget& target, Pipeline& pipeline,
                                               BindGroup& bind_group) = 0;

  // True once the device was lost; every later operation fails.
  virtual bool lost() const = 0;
};

}  // namespace platform::gpu
