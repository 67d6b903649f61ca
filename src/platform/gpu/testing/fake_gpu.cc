/*
 * Keeps all of the pretend device's behaviour in one shared state object, which a test holds as
 * well: it sets up outcomes there beforehand and looks at the effects afterwards. Where a device
 * call is journalled, the line goes in before the loss check, so attempts that fail are recorded
 * too. Surfaces and textures share ownership of the state and may outlive the device that made
 * them. Textures, buffers and frames passed back in are downcast unchecked, so they must be
 * objects made here.
 */
#include "platform/gpu/testing/fake_gpu.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/gpu/main_thread.h"

namespace platform::gpu::testing {
namespace {

base::unexpected<std::string> device_lost() {
  return base::make_unexpected(std::string("the graphics device was lost"));
}

class FakeTexture final : public Texture {
 public:
  // Four bytes per pixel, zeroed, so unwritten parts read as transparent black; 100x50 gives 20000
  // bytes. The width is widened to size_t first so the product is not cut to 32 bits. The live
  // count goes up here and down in the destructor, which lets a test find textures that were never
  // released.
  FakeTexture(std::shared_ptr<FakeGpuState> s, Extent e)
      : state(std::move(s)), extent_(e), pixels(std::size_t{e.width} * e.height * 4, 0) {
    ++state->live_textures;
  }
  ~FakeTexture() override { --state->live_textures; }
  Extent extent() const override { return extent_; }

  std::shared_ptr<FakeGpuState> state;
  Extent extent_;
  std::vector<std::uint8_t> pixels;
};

class FakeBuffer final : public Buffer {
 public:
  explicit FakeBuffer(std::size_t n) : bytes(n, 0) {}
  std::vector<std::uint8_t> bytes;
};

class FakeBindGroup final : public BindGroup {};

class FakePipeline final : public Pipeline {
 public:
  explicit FakePipeline(TextureFormat f) : format_(f) {}
  TextureFormat format() const override { return format_; }
  TextureFormat format_;
};

class FakeFrame final : public Frame {
 public:
  bool drawn = false;
};

class FakeSurface final : public Surface {
 public:
  FakeSurface(std::shared_ptr<FakeGpuState> s, SurfaceCapabilities caps)
      : state_(std::move(s)), caps_(std::move(caps)) {}

  SurfaceCapabilities capabilities() override {
    NORLA_GPU_ON_MAIN_THREAD();
    return caps_;
  }

  base::Result<Extent, std::string> configure(const SurfaceConfiguration& c) override {
    NORLA_GPU_ON_MAIN_THREAD();
    std::ostringstream line;
    line << "configure " << c.width << "x" << c.height << " " << format_name(c.format) << " "
         << present_mode_name(c.present_mode) << " " << alpha_mode_name(c.alpha_mode) << " latency "
         << c.max_frame_latency;
    state_->journal.push_back(line.str());
    if (state_->device_lost) return device_lost();
    configured_ = true;
    return state_->window_extent.value_or(Extent{c.width, c.height});
  }

  // A lost device wins over everything, then a surface not yet configured reports validation;
  // neither takes an entry from the script. A scripted device_lost also sets the shared flag, so
  // later acquires and creations fail as well. A frame comes back with success and suboptimal
  // only.
  Acquired acquire() override {
    NORLA_GPU_ON_MAIN_THREAD();
    AcquireStatus status = AcquireStatus::success;
    if (state_->device_lost) {
      status = AcquireStatus::device_lost;
    } else if (!configured_) {
      status = AcquireStatus::validation;
    } else if (!state_->acquire_script.empty()) {
      status = state_->acquire_script.front();
      state_->acquire_script.pop_front();
      if (status == AcquireStatus::device_lost) state_->device_lost = true;
    }
    state_->journal.push_back("acquire " + std::string(acquire_status_name(status)));
    Acquired out{status, nullptr};
    if (status == AcquireStatus::success || status == AcquireStatus::suboptimal) {
      out.frame = std::make_unique<FakeFrame>();
    }
    return out;
  }

  // Records whether the frame was drawn first: a null frame, or one without a successful draw,
  // gives "present undrawn".
  void present(std::unique_ptr<Frame> frame) override {
    NORLA_GPU_ON_MAIN_THREAD();
    auto* f = static_cast<FakeFrame*>(frame.get());
    state_->journal.push_back(f != nullptr && f->drawn ? "present" : "present undrawn");
  }

 private:
  std::shared_ptr<FakeGpuState> state_;
  SurfaceCapabilities caps_;
  bool configured_ = false;
};

class FakeOffscreen final : public OffscreenTarget {
 public:
  explicit FakeOffscreen(Extent e) : extent_(e) {}
  Extent extent() const override { return extent_; }
  // Gives zeros at four bytes per pixel whatever the format, since draws leave no pixels behind.
  base::Result<std::vector<std::uint8_t>, std::string> read() override {
    return std::vector<std::uint8_t>(std::size_t{extent_.width} * extent_.height * 4, 0);
  }
  Extent extent_;
};

}  // namespace

// Compares the start of each line, so "draw" also counts "draw offscreen" and "present" also
// counts "present undrawn", while "texture" does not count "write_texture" lines. An empty prefix
// counts the whole journal.
std::size_t FakeGpuState::count(std::string_view prefix) const {
  return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

const std::vector<std::uint8_t>& fake_texture_pixels(const Texture& texture) {
  return static_cast<const FakeTexture&>(texture).pixels;
}

FakeGpu::FakeGpu(std::shared_ptr<FakeGpuState> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<Surface>, std::string> FakeGpu::create_surface(const NativeWindow&) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back("surface");
  if (state_->device_lost) return device_lost();
  // A scripted failure is used up by one call: the text is copied out before the reset, and the
  // next creation goes through again. With the device lost the function has returned already and
  // the failure stays queued.
  if (state_->surface_failure) {
    std::string text = *state_->surface_failure;
    state_->surface_failure.reset();
    return base::make_unexpected(text);
  }
  return std::unique_ptr<Surface>(std::make_unique<FakeSurface>(state_, state_->capabilities));
}

base::Result<std::unique_ptr<Texture>, std::string> FakeGpu::create_texture(std::uint32_t width,
                                                                             std::uint32_t height) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back("texture " + std::to_string(width) + "x" + std::to_string(height));
  if (state_->device_lost) return device_lost();
  if (width == 0 || height == 0 || width > state_->adapter.max_texture_dimension ||
      height > state_->adapter.max_texture_dimension) {
    return base::make_unexpected(std::string("the texture exceeds the device's limits"));
  }
  return std::unique_ptr<Texture>(std::make_unique<FakeTexture>(state_, Extent{width, height}));
}

base::Result<std::unique_ptr<Buffer>, std::string> FakeGpu::create_buffer(std::size_t size) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back("buffer " + std::to_string(size));
  if (state_->device_lost) return device_lost();
  return std::unique_ptr<Buffer>(std::make_unique<FakeBuffer>(size));
}

base::Result<std::unique_ptr<BindGroup>, std::string> FakeGpu::create_bind_group(Texture&, Filter filter,
                                                                                  Buffer&) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back(filter == Filter::nearest ? "bind_group nearest" : "bind_group linear");
  if (state_->device_lost) return device_lost();
  return std::unique_ptr<BindGroup>(std::make_unique<FakeBindGroup>());
}

base::Result<std::unique_ptr<Pipeline>, std::string> FakeGpu::create_pipeline(TextureFormat format,
                                                                               FragmentEntry entry) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back("pipeline " + std::string(format_name(format)) +
                            (entry == FragmentEntry::premultiplied ? " premultiplied" : " opaque"));
  if (state_->device_lost) return device_lost();
  return std::unique_ptr<Pipeline>(std::make_unique<FakePipeline>(format));
}

base::Result<std::unique_ptr<OffscreenTarget>, std::string> FakeGpu::create_offscreen_target(
    TextureFormat, std::uint32_t width, std::uint32_t height) {
  NORLA_GPU_ON_MAIN_THREAD();
  if (state_->device_lost) return device_lost();
  return std::unique_ptr<OffscreenTarget>(std::make_unique<FakeOffscreen>(Extent{width, height}));
}

// The whole request is journalled first, then checked. The source is a full picture of the texture
// with row_pixels pixels per row, and each rectangle is copied to the same place it has in the
// source. Rectangles are handled in order, so those before one that fails are already copied.
base::Result<void, std::string> FakeGpu::write_texture(Texture& texture, std::span<const Rect> rects,
                                                       std::span<const std::uint8_t> pixels,
                                                       std::uint32_t row_pixels) {
  NORLA_GPU_ON_MAIN_THREAD();
  std::ostringstream line;
  line << "write_texture";
  for (const Rect& r : rects) line << " " << r.x << "," << r.y << " " << r.width << "x" << r.height;
  state_->journal.push_back(line.str());
  if (state_->device_lost) return device_lost();
  auto& t = static_cast<FakeTexture&>(texture);
  const std::size_t row_bytes = std::size_t{row_pixels} * 4;
  if (row_pixels < t.extent_.width || pixels.size() < row_bytes * t.extent_.height) {
    return base::make_unexpected(std::string("the pixels do not cover the texture"));
  }
  for (const Rect& r : rects) {
    // Subtracting on the right avoids the wrap that r.x + r.width could have: in a texture 100
    // wide, x 90 with width 20 fails because 20 is greater than 10.
    if (r.x > t.extent_.width || r.width > t.extent_.width - r.x || r.y > t.extent_.height ||
        r.height > t.extent_.height - r.y) {
      return base::make_unexpected(std::string("a rectangle lies outside the texture"));
    }
    for (std::uint32_t i = 0; i < r.height; ++i) {
      // The two sides have different strides: the texture's rows are tight, the source's may be
      // padded. For x 2, y 1 in a texture 10 wide with row_pixels 16, the write starts at byte 48
      // and the read at byte 72.
      std::memcpy(t.pixels.data() + (std::size_t{r.y + i} * t.extent_.width + r.x) * 4,
                  pixels.data() + (r.y + i) * row_bytes + std::size_t{r.x} * 4, std::size_t{r.width} * 4);
    }
  }
  return {};
}

base::Result<void, std::string> FakeGpu::write_buffer(Buffer& buffer, std::span<const std::uint8_t> bytes) {
  NORLA_GPU_ON_MAIN_THREAD();
  std::ostringstream line;
  line << "write_buffer";
  // Logs the bytes as floats, so 16 bytes holding 1, 1, 0, 0 read "write_buffer 1 1 0 0"; a tail
  // shorter than four bytes is left out of the line but still stored. Copying into f avoids a
  // misaligned read.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float f;
    std::memcpy(&f, bytes.data() + i, 4);
    line << " " << f;
  }
  state_->journal.push_back(line.str());
  if (state_->device_lost) return device_lost();
  auto& b = static_cast<FakeBuffer&>(buffer);
  if (bytes.size() > b.bytes.size()) return base::make_unexpected(std::string("the bytes do not fit"));
  std::copy(bytes.begin(), bytes.end(), b.bytes.begin());
  return {};
}

base::Result<void, std::string> FakeGpu::draw(Frame& frame, Pipeline&, BindGroup&) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back("draw");
  if (state_->device_lost) return device_lost();
  // Set only after the loss check, so present() reports a frame whose draw failed as undrawn.
  static_cast<FakeFrame&>(frame).drawn = true;
  return {};
}

base::Result<void, std::string> FakeGpu::draw(OffscreenTarget&, Pipeline&, BindGroup&) {
  NORLA_GPU_ON_MAIN_THREAD();
  state_->journal.push_back("draw offscreen");
  if (state_->device_lost) return device_lost();
  return {};
}

}  // namespace platform::gpu::testing
