/*
 * Tests the renderer against a fake GPU that writes the calls it gets into a journal as text
 * lines, so most tests compare what was sent to the device and not pixels. The usual path is to
 * make a surface, upload a canvas, note the journal's length, act, and compare the lines added
 * since. One shared state holds the journal, the offered capabilities and the scripted failures,
 * and it outlives a replaced device. Capabilities have to be set before the surface is created,
 * because creation picks the configuration from them.
 */
#include "desktop/native/render/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "desktop/native/render/window_system_window.h"
#include "platform/gpu/testing/fake_gpu.h"
#include "platform/window/testing/fake_desktop.h"

namespace desktop::native::render {
namespace {

namespace gpu = platform::gpu;
using gpu::testing::FakeGpu;
using gpu::testing::FakeGpuState;
using ::testing::ElementsAre;

// Stands in for a local window with a size and scale chosen by the test. The size may be absent,
// which plays a window system that cannot tell it. The native handle is a default value, so these
// windows work with the fake device only.
class FakeWindow final : public RenderWindow {
 public:
  FakeWindow(std::optional<gpu::Extent> size, double scale) : size_(size), scale_(scale) {}
  platform::NativeWindow native() const override { return {}; }
  std::optional<gpu::Extent> inner_size() const override { return size_; }
  double scale_factor() const override { return scale_; }

  std::optional<gpu::Extent> size_;
  double scale_;
};

// Fills the bytes with i * 7 + seed, cut to eight bits: with seed 1 the first bytes are 1, 8, 15,
// and byte 37 is 260 - 256 = 4. Another seed shifts the whole pattern, so canvases of equal size
// with seeds 1 and 9 differ in every byte. Damage is left empty; tests that need some set it
// themselves.
session::Canvas make_canvas(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 1) {
  session::Canvas c;
  c.width = w;
  c.height = h;
  c.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < c.pixels.size(); ++i)
    c.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return c;
}

// The journal lines from `from` on.
std::vector<std::string> since(const FakeGpuState& s, std::size_t from) {
  // `from` is a journal length noted earlier and must not exceed the present one. A mark at the
  // very end gives an empty list.
  return {s.journal.begin() + static_cast<std::ptrdiff_t>(from), s.journal.end()};
}

class RendererTest : public ::testing::Test {
 protected:
  RendererTest() : state(std::make_shared<FakeGpuState>()) {
    // The renderer keeps this maker and calls it again after a device loss, so it captures the
    // fixture and counts its runs: 1 after construction, 2 after one loss.
    auto made = create_renderer([this]() -> base::Result<std::unique_ptr<gpu::Gpu>, std::string> {
      ++devices_made;
      // The old and the new device share `state`, so the loss has to be cleared here or the
      // replacement would start out lost.
      state->device_lost = false;
      return std::make_unique<FakeGpu>(state);
    });
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow; surface_for() has the same limit as it returns a value.
    EXPECT_TRUE(made);
    renderer.emplace(std::move(*made));
  }

  WindowSurface surface_for(std::shared_ptr<RenderWindow> w, bool transparent = false,
                            bool stretch = false) {
    auto s = create_window_surface(*renderer, std::move(w), transparent, stretch);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  // Declared before `renderer` and so destroyed after it: the maker held by the renderer reaches
  // `state` and `devices_made` through `this`.
  std::shared_ptr<FakeGpuState> state;
  int devices_made = 0;
  std::optional<Renderer> renderer;
};

TEST(CreateRenderer, LogsTheAdapterOrGivesTheDevicesError) {
  base::testing::LogCapture logs;
  auto state = std::make_shared<FakeGpuState>();
  auto made = create_renderer([&]() -> base::Result<std::unique_ptr<gpu::Gpu>, std::string> {
    return std::make_unique<FakeGpu>(state);
  });
  ASSERT_TRUE(made);
  EXPECT_THAT(
      logs.with_message("graphics adapter"),
      ElementsAre(
          "INFO desktop_seamless::render graphics adapter adapter=Fake Adapter backend=Fake "
          "kind=Cpu vendor=65541 device=1 driver=fake 1.0"));
  EXPECT_EQ(logs.count("graphics device ready"), 1u);

  // The maker returns the bare cause; the prefix "no graphics adapter: " expected below is added
  // by create_renderer().
  auto refused = create_renderer([]() -> base::Result<std::unique_ptr<gpu::Gpu>, std::string> {
    return base::make_unexpected(std::string("no Vulkan device can draw and present"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no graphics adapter: no Vulkan device can draw and present");
}

// Pins the choices made at creation. The first non-sRGB format wins, else the first offered.
// Premultiplied alpha is taken only when transparency is asked for and offered; otherwise opaque,
// and without opaque the first mode offered. Stretch takes effect only on a surface that really
// became transparent.
TEST_F(RendererTest, SurfaceConfigurationFollowsWhatTheSurfaceOffers) {
  using F = gpu::TextureFormat;
  using A = gpu::AlphaMode;
  // The first members are what the surface offers and the caller asks; those from `format` on are
  // the expected result.
  struct Case {
    const char* name;
    std::vector<F> formats;
    std::vector<A> alphas;
    bool transparent, stretch;
    F format;
    A alpha;
    bool is_transparent, is_stretched;
  };
  const std::vector<Case> cases{
      {"first non-sRGB format",
       {F::bgra8_srgb, F::bgra8_unorm},
       {A::opaque},
       false,
       false,
       F::bgra8_unorm,
       A::opaque,
       false,
       false},
      {"sRGB only keeps the first",
       {F::rgba8_srgb, F::bgra8_srgb},
       {A::opaque},
       false,
       false,
       F::rgba8_srgb,
       A::opaque,
       false,
       false},
      {"transparent with premultiplied",
       {F::bgra8_unorm},
       {A::opaque, A::premultiplied},
       true,
       true,
       F::bgra8_unorm,
       A::premultiplied,
       true,
       true},
      {"transparent without premultiplied is opaque",
       {F::bgra8_unorm},
       {A::opaque, A::inherit},
       true,
       true,
       F::bgra8_unorm,
       A::opaque,
       false,
       false},
      {"opaque window never premultiplied",
       {F::bgra8_unorm},
       {A::premultiplied, A::opaque},
       false,
       true,
       F::bgra8_unorm,
       A::opaque,
       false,
       false},
      {"no opaque: the first offered",
       {F::bgra8_unorm},
       {A::inherit, A::postmultiplied},
       false,
       false,
       F::bgra8_unorm,
       A::inherit,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->capabilities.formats = c.formats;
    state->capabilities.alpha_modes = c.alphas;
    WindowSurface s = surface_for(std::make_shared<FakeWindow>(gpu::Extent{640, 480}, 1.0),
                                  c.transparent, c.stretch);
    EXPECT_EQ(s.configuration(),
              (gpu::SurfaceConfiguration{c.format, 640, 480, gpu::PresentMode::fifo, 1, c.alpha}));
    EXPECT_EQ(s.transparent(), c.is_transparent);
    EXPECT_EQ(s.stretch(), c.is_stretched);
    // Creation makes no canvas texture; that waits for the first upload.
    EXPECT_FALSE(s.has_canvas_texture());
  }
}

TEST_F(RendererTest, SurfaceFailuresAndSizesWithoutArea) {
  // The scripted failure hits one creation only: the test never resets it, yet the next creations
  // get past it.
  state->surface_failure = "vkCreateXlibSurfaceKHR failed: VK_ERROR_INITIALIZATION_FAILED";
  auto w = std::make_shared<FakeWindow>(gpu::Extent{10, 10}, 1.0);
  auto failed = create_window_surface(*renderer, w, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "the window cannot be drawn: vkCreateXlibSurfaceKHR failed: VK_ERROR_INITIALIZATION_FAILED");

  // A surface that offers no format counts as one the adapter cannot present to, which is reported
  // as an error and not as a crash.
  state->capabilities.formats.clear();
  auto cannot = create_window_surface(*renderer, w, false, false);
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error(), "the window cannot be drawn: the adapter cannot present to this window");

  state->capabilities.formats = {gpu::TextureFormat::bgra8_unorm};
  // With fifo_relaxed listed ahead of fifo, the surface is expected to take fifo_relaxed.
  state->capabilities.present_modes = {gpu::PresentMode::fifo_relaxed, gpu::PresentMode::fifo};
  // An unknown size starts the surface at 1x1. Sides are raised to 1 separately, so the 0x30
  // window below becomes 1x30 and keeps its height.
  WindowSurface unknown = surface_for(std::make_shared<FakeWindow>(std::nullopt, 1.0));
  EXPECT_EQ(unknown.configuration().width, 1u);
  EXPECT_EQ(unknown.configuration().height, 1u);
  EXPECT_EQ(unknown.configuration().present_mode, gpu::PresentMode::fifo_relaxed);
  WindowSurface flat = surface_for(std::make_shared<FakeWindow>(gpu::Extent{0, 30}, 1.0));
  EXPECT_EQ(flat.configuration().width, 1u);
  EXPECT_EQ(flat.configuration().height, 30u);
}

// A window of the window system gives its physical size and its scale.
TEST_F(RendererTest, WindowsOfTheWindowSystemGiveSizeAndScale) {
  platform::window::testing::FakeDesktop desktop;
  desktop.set_scale(1.5);
  platform::window::WindowAttributes attributes;
  // A logical size: at scale 1.5 the 400x300 window has 600x450 physical pixels, which is the
  // extent expected below.
  attributes.inner_size = {400, 300};
  auto made = desktop.create_window(attributes);
  ASSERT_TRUE(made) << made.error();
  auto w = std::make_shared<WindowSystemWindow>(**made);
  std::optional<WindowSurface> s = surface_for(w);
  EXPECT_EQ(s->extent(), (gpu::Extent{600, 450}));
  session::Canvas c = make_canvas(400, 300);
  upload_canvas(*s, *renderer, c);
  EXPECT_TRUE(draw_window(*s, *renderer, *w));
  // The 400x300 canvas at scale 1.5 covers exactly 600x450, hence an extent of 1 by 1.
  EXPECT_EQ(state->count("write_buffer 1 1 0 0"), 1u);
  s.reset();  // before the window it borrows
}

TEST_F(RendererTest, ResizesIgnoreZeroAndUnchangedSizes) {
  WindowSurface s = surface_for(std::make_shared<FakeWindow>(gpu::Extent{300, 200}, 1.0));
  std::size_t mark = state->journal.size();
  resize_surface(s, *renderer, 0, 100);
  resize_surface(s, *renderer, 300, 200);
  // Neither a size with a zero side nor the current size may reach the device.
  EXPECT_TRUE(since(*state, mark).empty());
  resize_surface(s, *renderer, 400, 200);
  EXPECT_THAT(since(*state, mark),
              ElementsAre("configure 400x200 Bgra8Unorm Fifo Opaque latency 1"));
  EXPECT_EQ(s.extent(), (gpu::Extent{400, 200}));

  // Where the window system fixes the size, the images take the window's.
  state->window_extent = gpu::Extent{410, 205};
  // 204 is asked for but the window reports 205; the surface must record the size its images
  // really have, not the one requested.
  resize_surface(s, *renderer, 410, 204);
  EXPECT_EQ(s.extent(), (gpu::Extent{410, 205}));
}

// Only damage travels; a new texture (first upload, new canvas size) takes
// the whole canvas once; the texture ends up equal to the canvas.
TEST_F(RendererTest, UploadsCarryOnlyTheDamage) {
  auto w = std::make_shared<FakeWindow>(gpu::Extent{100, 50}, 1.0);
  WindowSurface s = surface_for(w);
  // A canvas without area gets no texture, and drawing without a texture reports that no frame was
  // shown.
  session::Canvas empty = make_canvas(0, 10);
  upload_canvas(s, *renderer, empty);
  EXPECT_FALSE(s.has_canvas_texture());
  EXPECT_FALSE(draw_window(s, *renderer, *w));

  session::Canvas c = make_canvas(100, 50);
  // Damage smaller than the canvas: a new texture holds nothing yet, so the upload must ignore
  // this and send the full 100x50.
  c.damage = {{5, 5, 2, 2}};
  std::size_t mark = state->journal.size();
  upload_canvas(s, *renderer, c);
  EXPECT_THAT(since(*state, mark), ElementsAre("texture 100x50", "buffer 16", "bind_group nearest",
                                               "write_texture 0,0 100x50"));
  EXPECT_TRUE(c.damage.empty());

  c = make_canvas(100, 50, 9);
  c.damage = {{10, 20, 30, 5}, {0, 0, 1, 1}, {12, 21, 3, 3}};
  mark = state->journal.size();
  upload_canvas(s, *renderer, c);
  // The rectangles travel in one write, in the order given. The third lies inside the first and is
  // still sent; nothing is merged.
  EXPECT_THAT(since(*state, mark), ElementsAre("write_texture 10,20 30x5 0,0 1x1 12,21 3x3"));
  EXPECT_TRUE(c.damage.empty());
  upload_canvas(s, *renderer, c);  // nothing changed, nothing travels
  // The one extra line is the write checked above; the upload without damage added none.
  EXPECT_EQ(state->journal.size(), mark + 1);

  // A remote resize: a new texture and the whole canvas once.
  session::Canvas bigger = make_canvas(120, 40, 3);
  bigger.damage = {{0, 0, 5, 5}};
  mark = state->journal.size();
  upload_canvas(s, *renderer, bigger);
  // The surface is still 100x50, and 100 / 120 is not a whole number, so the new bind group
  // samples linearly.
  EXPECT_THAT(since(*state, mark), ElementsAre("texture 120x40", "buffer 16", "bind_group linear",
                                               "write_texture 0,0 120x40"));
  EXPECT_EQ(gpu::testing::fake_texture_pixels(*s.canvas_texture()->texture), bigger.pixels);
  // The 100x50 texture must be released when its successor is made.
  EXPECT_EQ(state->live_textures, 1u);
}

// Nearest sampling is used when the surface is the same whole multiple of the canvas on both axes.
// For the 80x60 canvas, 160x120 is 2 and 2, 160x180 is 2 and 3, 120x90 is 1.5 and 1.5, and 240x180
// is 3 and 3.
TEST_F(RendererTest, TheSamplerFollowsWholeScaleAndOnlyTheBindGroupIsRemade) {
  auto w = std::make_shared<FakeWindow>(gpu::Extent{80, 60}, 1.0);
  WindowSurface s = surface_for(w);
  session::Canvas c = make_canvas(80, 60);
  upload_canvas(s, *renderer, c);
  EXPECT_TRUE(s.canvas_texture()->integer_scale);
  struct Step {
    std::uint32_t width, height;
    bool integer;
  };
  const std::vector<Step> steps{
      {160, 120, true}, {160, 180, false}, {120, 90, false}, {240, 180, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.width);
    // Only the surface is resized; `w` keeps answering 80x60. The sampler therefore follows the
    // surface's extent, not the window's own answer.
    resize_surface(s, *renderer, step.width, step.height);
    const bool was = s.canvas_texture()->integer_scale;
    std::size_t mark = state->journal.size();
    // The canvas has no damage here, so a journal line can come only from a changed sampler.
    upload_canvas(s, *renderer, c);
    EXPECT_EQ(s.canvas_texture()->integer_scale, step.integer);
    std::vector<std::string> want;
    // A bind group is expected only when the choice flips: at the second and fourth steps, not at
    // the first or third.
    if (was != step.integer)
      want.push_back(step.integer ? "bind_group nearest" : "bind_group linear");
    EXPECT_EQ(since(*state, mark), want);
  }
  EXPECT_EQ(state->count("texture "), 1u);
}

TEST_F(RendererTest, TheExtentAnchorsTheCanvasAtTheWindowsScale) {
  struct Case {
    double scale;
    gpu::Extent window;
    bool transparent, stretch;
    const char* view;
  };
  const std::vector<Case> cases{
      {1.5, {1200, 900}, false, false, "write_buffer 1 1 0 0"},
      {1.5, {1500, 900}, false, false, "write_buffer 1.25 1 0 0"},
      {1.0, {400, 300}, false, false, "write_buffer 0.5 0.5 0 0"},
      {1.0, {1500, 700}, true, true, "write_buffer 1 1 0 0"},
  };
  // Premultiplied must be on offer, or the last case would turn opaque and lose its stretch.
  state->capabilities.alpha_modes = {gpu::AlphaMode::opaque, gpu::AlphaMode::premultiplied};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    auto w = std::make_shared<FakeWindow>(c.window, c.scale);
    WindowSurface s = surface_for(w, c.transparent, c.stretch);
    session::Canvas canvas = make_canvas(800, 600);
    upload_canvas(s, *renderer, canvas);
    std::size_t mark = state->journal.size();
    EXPECT_TRUE(draw_window(s, *renderer, *w));
    std::vector<std::string> lines = since(*state, mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.view);
    EXPECT_EQ(lines.back(), "present");
  }
  // One pipeline per format and transparency, shared by the windows.
  EXPECT_EQ(renderer->pipeline_count(), 2u);
  EXPECT_EQ(state->count("pipeline Bgra8Unorm opaque"), 1u);
  EXPECT_EQ(state->count("pipeline Bgra8Unorm premultiplied"), 1u);
}

// After a frame was shown, a frame names the window parts its damage can
// reach (one pixel more for linear sampling; to the window's edge from the
// canvas's edge); anything that moves every pixel redraws all.
TEST_F(RendererTest, FramesNameTheWindowPartsTheDamageReaches) {
  auto w = std::make_shared<FakeWindow>(gpu::Extent{1200, 900}, 1.5);
  WindowSurface s = surface_for(w);
  session::Canvas c = make_canvas(800, 600);
  auto frame = [&](std::vector<session::DamageRect> damage) {
    c.damage = std::move(damage);
    upload_canvas(s, *renderer, c);
    EXPECT_TRUE(draw_window(s, *renderer, *w));
    // A shown frame ends with "draw" and then "present", so the draw is the line before the last.
    return state->journal[state->journal.size() - 2];
  };
  EXPECT_EQ(frame({}), "draw");  // a new texture
  // Widened by one pixel the damage spans 99 to 111; times 1.5 that is 148.5 to 166.5, rounded
  // outwards to 148 and 167, so 19 wide.
  EXPECT_EQ(frame({{100, 100, 10, 10}}), "draw 148,148 19x19");
  // The first rectangle is cut at 0 and ends at 2 * 1.5 = 3. The second starts at 789 * 1.5 =
  // 1183.5, rounded down to 1183, and runs to the window's edge at 1200, so 17 wide.
  EXPECT_EQ(frame({{0, 0, 1, 1}, {790, 590, 10, 10}}), "draw 0,0 3x3 1183,883 17x17");
  EXPECT_EQ(frame({}), "draw");  // asked to draw with nothing new: all of it
  resize_surface(s, *renderer, 1500, 900);
  EXPECT_EQ(frame({{100, 100, 10, 10}}), "draw");
  // The upload empties the canvas's damage although this frame is skipped, so the surface itself
  // has to remember what was not shown.
  state->acquire_script = {gpu::AcquireStatus::timeout};
  c.damage = {{10, 10, 1, 1}};
  upload_canvas(s, *renderer, c);
  EXPECT_FALSE(draw_window(s, *renderer, *w));
  // What a skipped frame did not show goes with the next one.
  EXPECT_EQ(frame({{20, 10, 1, 1}}), "draw 13,13 5x5 28,13 5x5");
}

// Outdated and lost surfaces are configured again and skip the frame; the
// others skip it; a lost device is replaced and every surface remade.
TEST_F(RendererTest, AcquireStatusesTakeTheirRecoveryPaths) {
  base::testing::LogCapture logs(base::log::Level::debug);
  auto w = std::make_shared<FakeWindow>(gpu::Extent{64, 64}, 1.0);
  WindowSurface s = surface_for(w);
  session::Canvas c = make_canvas(64, 64);
  upload_canvas(s, *renderer, c);
  const std::string configure = "configure 64x64 Bgra8Unorm Fifo Opaque latency 1";

  // `after_acquire` lists the journal lines expected once the acquire has returned.
  struct Case {
    gpu::AcquireStatus status;
    bool drawn;
    std::vector<std::string> after_acquire;
  };
  // The order matters: the first drawn frame builds the pipeline, and the suboptimal one after it
  // reuses it.
  const std::vector<Case> cases{
      {gpu::AcquireStatus::success, true, {"pipeline Bgra8Unorm opaque", "draw", "present"}},
      {gpu::AcquireStatus::suboptimal, true, {"draw", "present"}},
      {gpu::AcquireStatus::timeout, false, {}},
      {gpu::AcquireStatus::occluded, false, {}},
      {gpu::AcquireStatus::validation, false, {}},
      {gpu::AcquireStatus::outdated, false, {configure}},
      {gpu::AcquireStatus::lost, false, {configure}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(gpu::acquire_status_name(k.status));
    state->acquire_script = {k.status};
    std::size_t mark = state->journal.size();
    EXPECT_EQ(draw_window(s, *renderer, *w), k.drawn);
    // The view is written before the image is acquired, so this line appears for skipped frames
    // too.
    std::vector<std::string> want{"write_buffer 1 1 0 0",
                                  "acquire " + std::string(gpu::acquire_status_name(k.status))};
    want.insert(want.end(), k.after_acquire.begin(), k.after_acquire.end());
    EXPECT_EQ(since(*state, mark), want);
    if (!k.drawn) {
      // The next presentation draws normally.
      mark = state->journal.size();
      EXPECT_TRUE(draw_window(s, *renderer, *w));
      EXPECT_EQ(state->journal.back(), "present");
    }
  }
  // One for each skipped frame above: timeout, occluded, validation, outdated and lost.
  EXPECT_EQ(logs.count("no surface texture to draw to"), 5u);

  state->acquire_script = {gpu::AcquireStatus::device_lost};
  EXPECT_FALSE(draw_window(s, *renderer, *w));
  // The fixture's constructor made the first device. The draw that meets the loss makes the second
  // but shows nothing itself.
  EXPECT_EQ(devices_made, 2);
  EXPECT_EQ(logs.count("the graphics device was lost"), 1u);
  // Pipelines belong to the device that made them, so none may be carried over.
  EXPECT_EQ(renderer->pipeline_count(), 0u);
  // The surface is remade on the new device and the canvas uploaded whole.
  std::size_t mark = state->journal.size();
  // Only 2x2 is marked, yet the full 64x64 must travel, since the new device's texture starts
  // without the canvas.
  c.damage = {{1, 1, 2, 2}};
  upload_canvas(s, *renderer, c);
  EXPECT_THAT(since(*state, mark), ElementsAre("surface", configure, "texture 64x64", "buffer 16",
                                               "bind_group nearest", "write_texture 0,0 64x64"));
  EXPECT_TRUE(draw_window(s, *renderer, *w));
  EXPECT_EQ(state->journal.back(), "present");
}

#ifndef NDEBUG
// Built only without NDEBUG, as the thread check is expected in debug builds only. EXPECT_DEATH
// runs its statement in a child process, so the surface and renderer here stay usable for the
// second check.
TEST_F(RendererTest, AnotherThreadIsStoppedAtTheFirstCall) {
  auto w = std::make_shared<FakeWindow>(gpu::Extent{32, 32}, 1.0);
  WindowSurface s = surface_for(w);
  session::Canvas c = make_canvas(32, 32);
  EXPECT_DEATH(std::thread([&] { upload_canvas(s, *renderer, c); }).join(),
               "the graphics device is used on the main thread only");
  // A call made straight on the device is stopped as well, not only one that goes through the
  // renderer's functions.
  EXPECT_DEATH(std::thread([&] { (void)renderer->gpu().create_texture(4, 4); }).join(),
               "the graphics device is used on the main thread only");
}
#endif

TEST_F(RendererTest, AFailedUploadKeepsTheWholeCanvasForTheNextOne) {
  auto w = std::make_shared<FakeWindow>(gpu::Extent{32, 32}, 1.0);
  WindowSurface s = surface_for(w);
  session::Canvas c = make_canvas(32, 32);
  upload_canvas(s, *renderer, c);
  // A canvas whose buffer lost its bytes cannot be uploaded; nothing of its
  // damage is forgotten.
  c.pixels.resize(10);
  // A 32x32 canvas needs 4096 bytes and now has 10. The upload fails, and the 4x4 damage must grow
  // to the whole canvas so that the next upload sends everything again.
  c.damage = {{3, 3, 4, 4}};
  upload_canvas(s, *renderer, c);
  EXPECT_THAT(c.damage, ElementsAre(session::DamageRect{0, 0, 32, 32}));
}

}  // namespace
}  // namespace desktop::native::render
