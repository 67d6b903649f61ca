// A 1080p remote window on lavapipe: the whole canvas, or one 64x64 damaged
// square, uploaded and presented into a window of the test display, against
// the same upload and draw into an offscreen image with no window system,
// and the uploads alone.
#include <cstring>
#include <random>

#include "bench/common/ratio_main.h"
#include "desktop/native/render/renderer.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/gpu/testing/test_window.h"
#include "platform/gpu/vulkan_gpu.h"

namespace {

namespace gpu = platform::gpu;
namespace render = desktop::native::render;
namespace session = desktop::session;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Centred on the canvas: (1920 - 64) / 2 = 928 and (1080 - 64) / 2 = 508.
constexpr session::DamageRect kSquare{928, 508, 64, 64};

// Four bytes per pixel, 8,294,400 in all, filled with noise from a fixed seed so that every
// benchmark starts from the same picture.
session::Canvas make_canvas() {
  session::Canvas c;
  c.width = kWidth;
  c.height = kHeight;
  c.pixels.resize(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 rng(7);
  for (auto& b : c.pixels) b = static_cast<std::uint8_t>(rng());
  return c;
}

// Adapts a test window to the interface the renderer draws to. It keeps only a reference, so the
// TestWindow must outlive it.
class Window final : public render::RenderWindow {
 public:
  explicit Window(gpu::testing::TestWindow& w) : w_(w) {}
  platform::NativeWindow native() const override { return w_.native(); }
  std::optional<gpu::Extent> inner_size() const override { return w_.size(); }
  double scale_factor() const override { return 1.0; }

 private:
  gpu::testing::TestWindow& w_;
};

// Each iteration damages the canvas as a frame delivery would, then
// uploads and presents it.
void present(benchmark::State& state, bool whole) {
  // Called before the renderer is created, so the choice of driver is already in place when a
  // device is picked.
  gpu::testing::use_lavapipe();
  auto renderer = render::create_renderer();
  if (!renderer) return state.SkipWithError(renderer.error().c_str());
  // Declared before the window and the surface that depend on it. Locals are destroyed in reverse
  // order, so it goes last.
  auto test_window = gpu::testing::TestWindow::open(kWidth, kHeight);
  if (!test_window) return state.SkipWithError("no window on the display");
  auto window = std::make_shared<Window>(*test_window);
  auto surface = render::create_window_surface(*renderer, window, false, false);
  if (!surface) return state.SkipWithError(surface.error().c_str());
  session::Canvas canvas = make_canvas();
  // This first upload is untimed, which keeps any one-time work it does out of the measured
  // iterations.
  render::upload_canvas(*surface, *renderer, canvas);
  int skipped = 0;
  for (auto _ : state) {
    // Flips one bit in the square's top-left pixel, at byte (508 * 1920 + 928) * 4 = 3,905,152.
    // That pixel lies inside both damage choices, so the damaged area really differs from the last
    // upload.
    canvas.pixels[(std::size_t{kSquare.y} * kWidth + kSquare.x) * 4] ^= 1;
    canvas.add_damage(whole ? session::DamageRect{0, 0, kWidth, kHeight} : kSquare);
    render::upload_canvas(*surface, *renderer, canvas);
    // A draw that returns false is counted and the loop goes on, so read the timing together with
    // the skipped counter.
    if (!render::draw_window(*surface, *renderer, *window)) ++skipped;
  }
  state.counters["skipped"] = skipped;
  // Shows the size actually drawn. At the requested size it is 2,073,600, and only then does the
  // comparison with the offscreen image cover equal areas.
  state.counters["window_px"] =
      static_cast<double>(surface->extent().width) * surface->extent().height;
}

// The same uploads and draws on the device alone; without `draw`, the
// uploads only (each waits for the one before).
void offscreen(benchmark::State& state, bool whole, bool draw = true) {
  gpu::testing::use_lavapipe();
  auto device = gpu::create_vulkan_gpu();
  if (!device) return state.SkipWithError(device.error().c_str());
  gpu::Gpu& g = **device;
  auto texture = g.create_texture(kWidth, kHeight);
  // Sixteen bytes hold exactly the four floats of `extent`, which are copied into view_bytes
  // below.
  auto view = g.create_buffer(16);
  if (!texture || !view) return state.SkipWithError("no texture");
  auto group = g.create_bind_group(**texture, gpu::Filter::nearest, **view);
  auto pipeline = g.create_pipeline(gpu::TextureFormat::bgra8_unorm, gpu::FragmentEntry::opaque);
  // The target's format has to match the one the pipeline was created with.
  auto target = g.create_offscreen_target(gpu::TextureFormat::bgra8_unorm, kWidth, kHeight);
  if (!group || !pipeline || !target) return state.SkipWithError("no pipeline");
  session::Canvas canvas = make_canvas();
  const float extent[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  std::uint8_t view_bytes[16];
  std::memcpy(view_bytes, extent, sizeof view_bytes);
  const gpu::Rect all{0, 0, kWidth, kHeight};
  const gpu::Rect square{kSquare.x, kSquare.y, kSquare.width, kSquare.height};
  (void)g.write_texture(**texture, std::span(&all, 1), canvas.pixels, kWidth);
  int failed = 0;
  for (auto _ : state) {
    canvas.pixels[(std::size_t{kSquare.y} * kWidth + kSquare.x) * 4] ^= 1;
    const gpu::Rect& r = whole ? all : square;
    // The whole pixel buffer is passed in both cases, and the rectangle alone selects what is
    // uploaded.
    if (!g.write_texture(**texture, std::span(&r, 1), canvas.pixels, kWidth)) ++failed;
    if (!draw) continue;
    // The bytes are the same every time, but the write still counts as part of the timed draw
    // path.
    if (!g.write_buffer(**view, view_bytes)) ++failed;
    if (!g.draw(**target, **pipeline, **group)) ++failed;
  }
  // Counts failed calls, not iterations: one iteration can add up to three when drawing, or one
  // when only uploading.
  state.counters["failed"] = failed;
}

void BM_PresentFullCanvas(benchmark::State& s) { present(s, true); }
void BM_PresentDamage64(benchmark::State& s) { present(s, false); }
void BM_OffscreenFullCanvas(benchmark::State& s) { offscreen(s, true); }
void BM_OffscreenDamage64(benchmark::State& s) { offscreen(s, false); }
void BM_UploadFullCanvas(benchmark::State& s) { offscreen(s, true, false); }
void BM_UploadDamage64(benchmark::State& s) { offscreen(s, false, false); }

// Wall time is used because lavapipe rasterizes on its own worker threads, whose work the CPU time
// of the benchmark's thread would leave out.
BENCHMARK(BM_PresentFullCanvas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentDamage64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OffscreenFullCanvas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OffscreenDamage64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadFullCanvas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadDamage64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_PresentFullCanvas", "BM_OffscreenFullCanvas");
NORLA_BENCH_RATIO("BM_PresentDamage64", "BM_OffscreenDamage64");
// From here on, damage is set against the full canvas. The square has 4,096 of 2,073,600 pixels,
// about 1/506, so a ratio well above that shows costs that do not shrink with the area.
NORLA_BENCH_RATIO("BM_PresentDamage64", "BM_PresentFullCanvas");
NORLA_BENCH_RATIO("BM_OffscreenDamage64", "BM_OffscreenFullCanvas");
NORLA_BENCH_RATIO("BM_UploadDamage64", "BM_UploadFullCanvas");
NORLA_BENCH_MAIN();
