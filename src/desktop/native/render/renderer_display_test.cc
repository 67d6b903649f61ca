// The renderer on lavapipe, presenting into real windows of the test
// display; what counts is what the X server then holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "desktop/native/render/renderer.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/gpu/testing/test_window.h"
#include "platform/gpu/vulkan_gpu.h"

namespace desktop::native::render {
namespace {

namespace gpu = platform::gpu;
using gpu::testing::TestWindow;

class Window final : public RenderWindow {
 public:
  Window(TestWindow& w, double scale) : w_(w), scale_(scale) {}
  platform::NativeWindow native() const override { return w_.native(); }
  std::optional<gpu::Extent> inner_size() const override { return w_.size(); }
  double scale_factor() const override { return scale_; }

 private:
  TestWindow& w_;
  double scale_;
};

session::Canvas noise_canvas(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  session::Canvas c;
  c.width = w;
  c.height = h;
  c.pixels.resize(std::size_t{w} * h * 4);
  for (auto& b : c.pixels) b = static_cast<std::uint8_t>(rng());
  c.damage = {{0, 0, w, h}};
  return c;
}

// What the window should show for a canvas (RGBA) drawn at `extent`, the
// way the GPU samples it: clamped to the edge, nearest or bilinear at texel
// centres, alpha ignored.
std::vector<std::uint8_t> expected(const std::vector<std::uint8_t>& px, std::uint32_t cw,
                                   std::uint32_t ch, gpu::Extent window, float ex, float ey,
                                   bool linear) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t{window.width} * window.height * 4);
  auto at = [&](int x, int y, int k) {
    x = std::clamp(x, 0, static_cast<int>(cw) - 1);
    y = std::clamp(y, 0, static_cast<int>(ch) - 1);
    return static_cast<float>(px[(std::size_t(y) * cw + std::size_t(x)) * 4 + std::size_t(k)]);
  };
  for (std::uint32_t py = 0; py < window.height; ++py) {
    for (std::uint32_t qx = 0; qx < window.width; ++qx) {
      float u = (static_cast<float>(qx) + 0.5f) / static_cast<float>(window.width) * ex *
                static_cast<float>(cw);
      float v = (static_cast<float>(py) + 0.5f) / static_cast<float>(window.height) * ey *
                static_cast<float>(ch);
      for (int k = 0; k < 3; ++k) {
        float value;
        if (!linear) {
          value = at(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)), k);
        } else {
          float tx = u - 0.5f, ty = v - 0.5f;
          int x0 = static_cast<int>(std::floor(tx)), y0 = static_cast<int>(std::floor(ty));
          float fx = tx - static_cast<float>(x0), fy = ty - static_cast<float>(y0);
          value = (at(x0, y0, k) * (1 - fx) + at(x0 + 1, y0, k) * fx) * (1 - fy) +
                  (at(x0, y0 + 1, k) * (1 - fx) + at(x0 + 1, y0 + 1, k) * fx) * fy;
        }
        out.push_back(static_cast<std::uint8_t>(std::lround(value)));
      }
      out.push_back(255);
    }
  }
  return out;
}

// The largest difference of one channel, or -1 when the sizes differ.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return -1;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Each case runs through a swapchain and through the CPU device's own
// presentation that keeps the last frame.
class RendererDisplayTest : public ::testing::TestWithParam<gpu::Presentation> {
 protected:
  void SetUp() override {
    gpu::testing::use_lavapipe();
    gpu::Presentation presentation = GetParam();
    auto made = create_renderer([presentation] { return gpu::create_vulkan_gpu(presentation); });
    ASSERT_TRUE(made) << made.error();
    renderer.emplace(std::move(*made));
  }

  // Opens a window, makes its surface and presents the canvas.
  void open(std::uint32_t width, std::uint32_t height, double scale) {
    test_window = TestWindow::open(width, height);
    ASSERT_TRUE(test_window);
    window = std::make_shared<Window>(*test_window, scale);
    auto s = create_window_surface(*renderer, window, false, false);
    ASSERT_TRUE(s) << s.error();
    surface.emplace(std::move(*s));
  }

  void present(session::Canvas& canvas) {
    upload_canvas(*surface, *renderer, canvas);
    ASSERT_TRUE(canvas.damage.empty());
    ASSERT_TRUE(draw_window(*surface, *renderer, *window));
  }

  std::optional<Renderer> renderer;
  std::unique_ptr<TestWindow> test_window;
  std::shared_ptr<Window> window;
  std::optional<WindowSurface> surface;
};

// Only the damaged rectangles reach the screen: the canvas changes
// everywhere, and the window shows the change inside the damage only.
TEST_P(RendererDisplayTest, PartialDamagePresentsPixelExactWithNearestSampling) {
  open(64, 48, 1.0);
  session::Canvas canvas = noise_canvas(64, 48, 1);
  present(canvas);
  ASSERT_TRUE(surface->canvas_texture()->integer_scale);
  std::vector<std::uint8_t> shown = canvas.pixels;
  EXPECT_EQ(test_window->read_back(), expected(shown, 64, 48, {64, 48}, 1, 1, false));

  session::Canvas next = noise_canvas(64, 48, 2);
  canvas.pixels = next.pixels;
  canvas.damage.clear();
  for (session::DamageRect r :
       {session::DamageRect{5, 7, 20, 9}, session::DamageRect{15, 10, 30, 2},
        session::DamageRect{63, 0, 1, 48}}) {
    canvas.add_damage(r);
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      std::memcpy(&shown[(y * 64 + r.x) * 4], &next.pixels[(y * 64 + r.x) * 4], r.width * 4);
    }
  }
  present(canvas);
  EXPECT_EQ(test_window->read_back(), expected(shown, 64, 48, {64, 48}, 1, 1, false));
}

TEST_P(RendererDisplayTest, AWholeScaleDrawsEachCanvasPixelAsASquare) {
  open(128, 96, 2.0);
  session::Canvas canvas = noise_canvas(64, 48, 3);
  present(canvas);
  EXPECT_TRUE(surface->canvas_texture()->integer_scale);
  EXPECT_EQ(test_window->read_back(), expected(canvas.pixels, 64, 48, {128, 96}, 1, 1, false));
}

TEST_P(RendererDisplayTest, AFractionalScaleSamplesLinearlyWithinOne) {
  open(96, 72, 1.5);
  session::Canvas canvas = noise_canvas(64, 48, 4);
  present(canvas);
  EXPECT_FALSE(surface->canvas_texture()->integer_scale);
  EXPECT_LE(max_difference(test_window->read_back(),
                           expected(canvas.pixels, 64, 48, {96, 72}, 1, 1, true)),
            1);
}

// After the window grows, the images take its new size; the canvas keeps
// its scale at the top left and its edge continues beyond it.
TEST_P(RendererDisplayTest, AResizedWindowPresentsAtItsNewSize) {
  open(64, 48, 1.0);
  session::Canvas canvas = noise_canvas(64, 48, 5);
  present(canvas);
  ASSERT_TRUE(test_window->resize(100, 60));
  resize_surface(*surface, *renderer, 100, 60);
  EXPECT_EQ(surface->extent(), (gpu::Extent{100, 60}));
  present(canvas);
  EXPECT_FALSE(surface->canvas_texture()->integer_scale);
  EXPECT_LE(max_difference(test_window->read_back(), expected(canvas.pixels, 64, 48, {100, 60},
                                                              100.0f / 64, 60.0f / 48, true)),
            1);

  // Resized again without being told: the next frames find out and follow.
  ASSERT_TRUE(test_window->resize(128, 96));
  for (int i = 0; i < 4 && surface->extent() != gpu::Extent{128, 96}; ++i) {
    draw_window(*surface, *renderer, *window);
  }
  EXPECT_EQ(surface->extent(), (gpu::Extent{128, 96}));
  upload_canvas(*surface, *renderer, canvas);
  ASSERT_TRUE(draw_window(*surface, *renderer, *window));
  EXPECT_EQ(test_window->read_back(), expected(canvas.pixels, 64, 48, {128, 96}, 2, 2, false));
}

INSTANTIATE_TEST_SUITE_P(Presentations, RendererDisplayTest,
                         ::testing::Values(gpu::Presentation::swapchain,
                                           gpu::Presentation::automatic),
                         [](const auto& info) {
                           return info.param == gpu::Presentation::swapchain ? "Swapchain"
                                                                             : "KeptFrame";
                         });

}  // namespace
}  // namespace desktop::native::render
