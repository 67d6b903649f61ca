#include "platform/gpu/vulkan_gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "platform/gpu/testing/lavapipe.h"
#include "platform/gpu/testing/test_window.h"

namespace platform::gpu {
namespace {

using testing::TestWindow;

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// BGRA target bytes as RGBA.
std::vector<std::uint8_t> bgra_to_rgba(std::vector<std::uint8_t> v) {
  for (std::size_t i = 0; i + 3 < v.size(); i += 4) std::swap(v[i], v[i + 2]);
  return v;
}

// RGBA with alpha forced to 255, as the opaque entry draws it.
std::vector<std::uint8_t> opaque(std::vector<std::uint8_t> v) {
  for (std::size_t i = 3; i < v.size(); i += 4) v[i] = 255;
  return v;
}

void write_view(Gpu& gpu, Buffer& buffer, float x, float y) {
  std::array<float, 4> view{x, y, 0.0f, 0.0f};
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), view.data(), bytes.size());
  ASSERT_TRUE(gpu.write_buffer(buffer, bytes));
}

// A canvas texture with its view, bound for the opaque pipeline of BGRA
// targets.
struct BoundCanvas {
  std::unique_ptr<Texture> texture;
  std::unique_ptr<Buffer> view;
  std::unique_ptr<BindGroup> group;
  std::unique_ptr<Pipeline> pipeline;
};

void bind_canvas(Gpu& gpu, std::uint32_t width, std::uint32_t height, BoundCanvas& out) {
  auto texture = gpu.create_texture(width, height);
  auto view = gpu.create_buffer(16);
  ASSERT_TRUE(texture && view);
  auto group = gpu.create_bind_group(**texture, Filter::nearest, **view);
  auto pipeline = gpu.create_pipeline(TextureFormat::bgra8_unorm, FragmentEntry::opaque);
  ASSERT_TRUE(group && pipeline);
  out = {std::move(*texture), std::move(*view), std::move(*group), std::move(*pipeline)};
  write_view(gpu, *out.view, 1.0f, 1.0f);
}

class VulkanGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_lavapipe();
    auto made = create_vulkan_gpu();
    ASSERT_TRUE(made) << made.error();
    gpu = std::move(*made);
  }
  std::unique_ptr<Gpu> gpu;
};

TEST_F(VulkanGpuTest, TheCpuDeviceIsTheFallbackAdapter) {
  const AdapterInfo& a = gpu->adapter();
  EXPECT_EQ(a.kind, AdapterKind::cpu);
  EXPECT_NE(a.name.find("llvmpipe"), std::string::npos) << a.name;
  EXPECT_EQ(a.backend, "Vulkan");
  EXPECT_GE(a.max_texture_dimension, 4096u);
}

// Damaged rectangles, overlapping ones among them, land exactly where they
// belong and nothing else changes; read back offscreen with the nearest
// sampler at scale 1.
TEST_F(VulkanGpuTest, DamageUploadsDrawPixelExactOffscreen) {
  constexpr std::uint32_t W = 67, H = 45;
  auto texture = gpu->create_texture(W, H);
  ASSERT_TRUE(texture) << texture.error();
  auto view = gpu->create_buffer(16);
  ASSERT_TRUE(view);
  auto group = gpu->create_bind_group(**texture, Filter::nearest, **view);
  ASSERT_TRUE(group) << group.error();
  auto pipeline = gpu->create_pipeline(TextureFormat::bgra8_unorm, FragmentEntry::opaque);
  ASSERT_TRUE(pipeline) << pipeline.error();
  auto target = gpu->create_offscreen_target(TextureFormat::bgra8_unorm, W, H);
  ASSERT_TRUE(target) << target.error();
  write_view(*gpu, **view, 1.0f, 1.0f);

  // Never written: transparent black, drawn opaque.
  ASSERT_TRUE(gpu->draw(**target, **pipeline, **group));
  auto blank = (*target)->read();
  ASSERT_TRUE(blank);
  EXPECT_EQ(bgra_to_rgba(*blank), opaque(std::vector<std::uint8_t>(W * H * 4, 0)));

  std::vector<std::uint8_t> canvas = noise(W * H * 4, 1);
  Rect whole{0, 0, W, H};
  ASSERT_TRUE(gpu->write_texture(**texture, std::span(&whole, 1), canvas, W));
  std::vector<std::uint8_t> shown = canvas;

  // The canvas changes everywhere, but only the damaged parts travel.
  std::vector<std::uint8_t> next = noise(W * H * 4, 2);
  std::vector<Rect> damage{
      {3, 4, 10, 7}, {8, 6, 20, 3}, {66, 0, 1, 45}, {0, 44, 67, 1}, {30, 20, 1, 1}};
  for (const Rect& r : damage) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      std::memcpy(&shown[(y * W + r.x) * 4], &next[(y * W + r.x) * 4], r.width * 4);
    }
  }
  ASSERT_TRUE(gpu->write_texture(**texture, damage, next, W));
  ASSERT_TRUE(gpu->draw(**target, **pipeline, **group));
  auto pixels = (*target)->read();
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_EQ(bgra_to_rgba(*pixels), opaque(shown));

  Rect outside{60, 40, 8, 1};
  EXPECT_EQ(gpu->write_texture(**texture, std::span(&outside, 1), next, W).error(),
            "a rectangle lies outside the texture");
}

TEST_F(VulkanGpuTest, ThePremultipliedEntryScalesColourByAlpha) {
  auto texture = gpu->create_texture(2, 1);
  auto view = gpu->create_buffer(16);
  ASSERT_TRUE(texture && view);
  auto group = gpu->create_bind_group(**texture, Filter::nearest, **view);
  auto pipeline = gpu->create_pipeline(TextureFormat::rgba8_unorm, FragmentEntry::premultiplied);
  auto target = gpu->create_offscreen_target(TextureFormat::rgba8_unorm, 2, 1);
  ASSERT_TRUE(group && pipeline && target);
  write_view(*gpu, **view, 1.0f, 1.0f);
  std::vector<std::uint8_t> canvas{200, 100, 50, 128, 10, 20, 30, 0};
  Rect whole{0, 0, 2, 1};
  ASSERT_TRUE(gpu->write_texture(**texture, std::span(&whole, 1), canvas, 2));
  ASSERT_TRUE(gpu->draw(**target, **pipeline, **group));
  auto pixels = (*target)->read();
  ASSERT_TRUE(pixels);
  std::vector<int> want{100, 50, 25, 128, 0, 0, 0, 0};
  ASSERT_EQ(pixels->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*pixels)[i], want[i], 1) << i;
}

// The window system fixes a window's image size, whatever was asked for;
// what is presented is what the X server then shows. A swapchain redraws
// all of every frame; the CPU device's own presentation keeps the last
// frame and redraws and sends only the parts named as changed.
class SurfaceTest : public ::testing::TestWithParam<Presentation> {};

TEST_P(SurfaceTest, PresentsAtTheWindowsOwnSize) {
  testing::use_lavapipe();
  auto made = create_vulkan_gpu(GetParam());
  ASSERT_TRUE(made) << made.error();
  Gpu& gpu = **made;
  auto window = TestWindow::open(96, 64);
  ASSERT_TRUE(window);
  auto surface = gpu.create_surface(window->native());
  ASSERT_TRUE(surface) << surface.error();
  SurfaceCapabilities caps = (*surface)->capabilities();
  EXPECT_NE(std::find(caps.formats.begin(), caps.formats.end(), TextureFormat::bgra8_unorm),
            caps.formats.end());
  EXPECT_NE(std::find(caps.present_modes.begin(), caps.present_modes.end(), PresentMode::fifo),
            caps.present_modes.end());
  EXPECT_NE(std::find(caps.alpha_modes.begin(), caps.alpha_modes.end(), AlphaMode::opaque),
            caps.alpha_modes.end());

  EXPECT_EQ((*surface)->acquire().status, AcquireStatus::validation);  // not configured yet
  SurfaceConfiguration config{TextureFormat::bgra8_unorm, 300, 200,
                              PresentMode::fifo,          1,   AlphaMode::opaque};
  auto extent = (*surface)->configure(config);
  ASSERT_TRUE(extent) << extent.error();
  EXPECT_EQ(*extent, (Extent{96, 64}));

  BoundCanvas bound;
  ASSERT_NO_FATAL_FAILURE(bind_canvas(gpu, 96, 64, bound));
  auto show = [&](const std::vector<std::uint8_t>& canvas, std::span<const Rect> changed) {
    Rect whole{0, 0, 96, 64};
    ASSERT_TRUE(gpu.write_texture(*bound.texture, std::span(&whole, 1), canvas, 96));
    Acquired a = (*surface)->acquire();
    ASSERT_EQ(a.status, AcquireStatus::success);
    ASSERT_TRUE(gpu.draw(*a.frame, *bound.pipeline, *bound.group, changed));
    (*surface)->present(std::move(a.frame));
  };
  std::vector<std::uint8_t> first = noise(96 * 64 * 4, 3);
  show(first, {});
  EXPECT_EQ(window->read_back(), opaque(first));

  std::vector<std::uint8_t> second = noise(96 * 64 * 4, 4);
  Rect changed{10, 20, 30, 8};
  show(second, std::span(&changed, 1));
  std::vector<std::uint8_t> want = second;
  if (GetParam() == Presentation::automatic) {
    want = first;
    for (std::uint32_t y = changed.y; y < changed.y + changed.height; ++y) {
      std::memcpy(&want[(y * 96 + changed.x) * 4], &second[(y * 96 + changed.x) * 4],
                  changed.width * 4);
    }
  }
  EXPECT_EQ(window->read_back(), opaque(want));

  // A window resized under the surface makes it outdated until configured.
  ASSERT_TRUE(window->resize(80, 50));
  EXPECT_EQ((*surface)->acquire().status, AcquireStatus::outdated);
  extent = (*surface)->configure(config);
  ASSERT_TRUE(extent) << extent.error();
  EXPECT_EQ(*extent, (Extent{80, 50}));
  EXPECT_EQ((*surface)->acquire().status, AcquireStatus::success);
}

// The CPU device's own presentation of a 48x32 window, configured, with a
// canvas of the window's size bound.
class KeptFrameSurfaceTest : public ::testing::Test {
 protected:
  void open(bool shown) {
    testing::use_lavapipe();
    auto made = create_vulkan_gpu(Presentation::automatic);
    ASSERT_TRUE(made) << made.error();
    gpu = std::move(*made);
    window = TestWindow::open(48, 32, shown);
    ASSERT_TRUE(window);
    auto s = gpu->create_surface(window->native());
    ASSERT_TRUE(s) << s.error();
    surface = std::move(*s);
    SurfaceConfiguration config{TextureFormat::bgra8_unorm, 48, 32, PresentMode::fifo, 1, AlphaMode::opaque};
    ASSERT_TRUE(surface->configure(config));
    ASSERT_NO_FATAL_FAILURE(bind_canvas(*gpu, 48, 32, bound));
    Rect whole{0, 0, 48, 32};
    ASSERT_TRUE(gpu->write_texture(*bound.texture, std::span(&whole, 1), canvas, 48));
  }
  // Draws and presents a frame at the view's scale.
  void show(float scale, std::span<const Rect> changed) {
    write_view(*gpu, *bound.view, scale, scale);
    Acquired a = surface->acquire();
    ASSERT_EQ(a.status, AcquireStatus::success);
    ASSERT_TRUE(gpu->draw(*a.frame, *bound.pipeline, *bound.group, changed));
    surface->present(std::move(a.frame));
  }

  const std::vector<std::uint8_t> canvas = noise(48 * 32 * 4, 5);
  std::unique_ptr<Gpu> gpu;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<Surface> surface;
  BoundCanvas bound;
};

// Pixels sent to a window that is not on screen are lost: there is no image
// to draw until the window is shown, and then the whole first frame.
TEST_F(KeptFrameSurfaceTest, AWindowOffScreenIsNotDrawnUntilShown) {
  ASSERT_NO_FATAL_FAILURE(open(/*shown=*/false));
  EXPECT_EQ(surface->acquire().status, AcquireStatus::occluded);
  ASSERT_TRUE(window->show());
  // A part named as changed still draws all of a frame not yet shown.
  Rect changed{4, 4, 8, 8};
  ASSERT_NO_FATAL_FAILURE(show(1.0f, std::span(&changed, 1)));
  EXPECT_EQ(window->read_back(), opaque(canvas));
}

// A frame at one canvas pixel per window pixel is the canvas's own bytes;
// a part drawn by the pipeline afterwards, here magnified twice, replaces
// just that part of it.
TEST_F(KeptFrameSurfaceTest, APartDrawnScaledAfterAFrameShownOneToOneKeepsTheRest) {
  ASSERT_NO_FATAL_FAILURE(open(/*shown=*/true));
  ASSERT_NO_FATAL_FAILURE(show(1.0f, {}));
  ASSERT_EQ(window->read_back(), opaque(canvas));

  Rect part{10, 6, 20, 12};
  ASSERT_NO_FATAL_FAILURE(show(0.5f, std::span(&part, 1)));
  std::vector<std::uint8_t> want = opaque(canvas);
  for (std::uint32_t y = part.y; y < part.y + part.height; ++y) {
    for (std::uint32_t x = part.x; x < part.x + part.width; ++x) {
      std::memcpy(&want[(y * 48 + x) * 4], &canvas[((y / 2) * 48 + x / 2) * 4], 3);
    }
  }
  EXPECT_EQ(window->read_back(), want);
}

INSTANTIATE_TEST_SUITE_P(Presentations, SurfaceTest,
                         ::testing::Values(Presentation::swapchain, Presentation::automatic),
                         [](const auto& info) {
                           return info.param == Presentation::swapchain ? "Swapchain" : "KeptFrame";
                         });

}  // namespace
}  // namespace platform::gpu
