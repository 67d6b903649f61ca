#pragma once

// Test-only: a graphics device that draws nothing. Surfaces offer the
// capabilities a test scripts, acquires give the statuses it queues, and
// every call lands in a journal. Textures keep the bytes written to them so
// a test can compare them with what should have been uploaded.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu.h"

namespace platform::gpu::testing {

struct FakeGpuState {
  AdapterInfo adapter{"Fake Adapter", "Fake", AdapterKind::cpu, 0x10005, 1, "fake 1.0", 8192};
  // Offered by every surface made from now on.
  SurfaceCapabilities capabilities{{TextureFormat::bgra8_srgb, TextureFormat::bgra8_unorm},
                                   {PresentMode::fifo, PresentMode::mailbox},
                                   {AlphaMode::opaque, AlphaMode::inherit}};
  // Statuses of the next acquires, front first; success when empty.
  std::deque<AcquireStatus> acquire_script;
  // The size the window system fixes for every configuration; the size
  // asked for when absent.
  std::optional<Extent> window_extent;
  // Fails the next surface creation with this text.
  std::optional<std::string> surface_failure;
  bool device_lost = false;

  // One line per call, in order: "surface", "configure 800x600 Bgra8Unorm
  // Fifo Opaque latency 1", "texture 100x50", "buffer 16", "bind_group
  // nearest", "pipeline Bgra8Unorm premultiplied", "write_texture 0,0 10x10
  // 20,0 5x5", "write_buffer 1 1 0 0", "acquire Success", "draw", "present".
  std::vector<std::string> journal;
  std::size_t live_textures = 0;

  std::size_t count(std::string_view prefix) const;
};

// The last bytes written to a fake texture: RGBA rows without padding.
const std::vector<std::uint8_t>& fake_texture_pixels(const Texture& texture);

class FakeGpu final : public Gpu {
 public:
  explicit FakeGpu(std::shared_ptr<FakeGpuState> state);

  const AdapterInfo& adapter() const override { return state_->adapter; }
  bool lost() const override { return state_->device_lost; }

  base::Result<std::unique_ptr<Surface>, std::string> create_surface(
      const NativeWindow& window) override;
  base::Result<std::unique_ptr<Texture>, std::string> create_texture(std::uint32_t width,
                                                                      std::uint32_t height) override;
  base::Result<std::unique_ptr<Buffer>, std::string> create_buffer(std::size_t size) override;
  base::Result<std::unique_ptr<BindGroup>, std::string> create_bind_group(Texture& texture,
                                                                           Filter filter,
                                                                           Buffer& buffer) override;
  base::Result<std::unique_ptr<Pipeline>, std::string> create_pipeline(TextureFormat format,
                                                                        FragmentEntry entry) override;
  base::Result<std::unique_ptr<OffscreenTarget>, std::string> create_offscreen_target(
      TextureFormat format, std::uint32_t width, std::uint32_t height) override;
  base::Result<void, std::string> write_texture(Texture& texture, std::span<const Rect> rects,
                                                std::span<const std::uint8_t> pixels,
                                                std::uint32_t row_pixels) override;
  base::Result<void, std::string> write_buffer(Buffer& buffer,
                                               std::span<const std::uint8_t> bytes) override;
  base::Result<void, std::string> draw(Frame& frame, Pipeline& pipeline,
                                       BindGroup& bind_group) override;
  base::Result<void, std::string> draw(OffscreenTarget& target, Pipeline& pipeline,
                                       BindGroup& bind_group) override;

 private:
  std::shared_ptr<FakeGpuState> state_;
};

}  // namespace platform::gpu::testing
