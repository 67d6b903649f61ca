// Draw decoding into a canvas against the bare decoders of the same bytes,
// canvas writes against memcpy of the same bytes, and the memory a hostile
// stream can make a session hold.

#include <benchmark/benchmark.h>

#include <png.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstring>
#include <vector>

#include "base/testing/test_runtime.h"
#include "bench/common/ratio_main.h"
#include "desktop/session/draw/decode_window_draw.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "desktop/session/frames/frame_delivery.h"

namespace {

using namespace desktop::session;
namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;
using Bytes = std::vector<std::uint8_t>;

// At four bytes a pixel the canvas is 1920 * 1080 * 4 = 8,294,400 bytes. Most rows report this as
// the bytes of one iteration.
constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// Built on the first call and kept for the process, so each format encodes the same pixels.
const Bytes& picture() {
  static const Bytes px = testing::test_pattern(kW, kH);
  return px;
}

// The draw is exactly as large as the canvas, so no scaling enters the image rows.
v1::WindowDraw image_draw(v1::Encoding encoding, const Bytes& data) {
  v1::WindowDraw d;
  d.frame_id = 1;
  d.window_id = 1;
  d.width = kW;
  d.height = kH;
  d.encoding = encoding;
  d.data = base::Bytes::copy_from(data);
  return d;
}

// One draw decoded and written into a 1080p canvas, as a presented frame's
// window update is.
void decode_into_canvas(benchmark::State& state, v1::Encoding encoding, const Bytes& data) {
  // Draw and budget are built once, and the callers have already encoded `data`, so neither
  // encoding nor this copy is timed.
  v1::WindowDraw draw = image_draw(encoding, data);
  auto budget = DecodeBudget::create();
  // An empty write of the full size comes first, so whatever the map sets up for a new canvas
  // happens before the clock starts.
  CanvasMap canvases;
  (void)canvases.write_draws(1, kW, kH, 0, {});
  for (auto _ : state) {
    auto decoded = decode_window_draw(draw, budget);
    // Leaving the loop is needed after SkipWithError, and `*decoded` below is valid only past this
    // check.
    if (!decoded) {
      state.SkipWithError(decoded.error().text().c_str());
      return;
    }
    // The vector is moved into the map, so each pass needs a new one. Its small allocation is part
    // of the measured cost.
    std::vector<DecodedDraw> draws;
    draws.push_back(std::move(*decoded));
    (void)canvases.write_draws(1, kW, kH, 0, std::move(draws));
  }
  // Counts the RGBA bytes produced, not the compressed bytes read, so the rate compares directly
  // with the bare decoder's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

// Kept for the process, so the canvas row and its bare decoder read the very same encoded bytes.
const Bytes& jpeg() {
  static const Bytes b = testing::encode_jpeg(kW, kH, picture(), 85);
  return b;
}
const Bytes& webp() {
  static const Bytes b = testing::encode_webp_lossy(kW, kH, picture(), 80);
  return b;
}
const Bytes& png() {
  static const Bytes b = testing::encode_png(kW, kH, testing::PngColour::Rgba, picture());
  return b;
}

void BM_JpegDrawIntoCanvas(benchmark::State& state) { decode_into_canvas(state, v1::Encoding::Jpeg, jpeg()); }
void BM_WebpDrawIntoCanvas(benchmark::State& state) { decode_into_canvas(state, v1::Encoding::Webp, webp()); }
void BM_PngDrawIntoCanvas(benchmark::State& state) { decode_into_canvas(state, v1::Encoding::Png, png()); }

// The decode alone, without the canvas write, to tell the two costs apart.
void BM_JpegDrawDecodeOnly(benchmark::State& state) {
  // Same draw and budget as in decode_into_canvas. The result is destroyed at the end of each
  // pass, so freeing the decoded pixels is in the time.
  v1::WindowDraw draw = image_draw(v1::Encoding::Jpeg, jpeg());
  auto budget = DecodeBudget::create();
  for (auto _ : state) {
    auto decoded = decode_window_draw(draw, budget);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

void BM_BareTjDecompress2(benchmark::State& state) {
  const Bytes& data = jpeg();
  // One output buffer and one decompressor serve all passes, so this baseline pays for no output
  // allocation inside the loop.
  Bytes out(std::size_t{kW} * kH * 4);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    // A pitch of 0 means tightly packed rows of 1920 * 4 = 7680 bytes, which is why `out` fits
    // exactly. An error breaks rather than returns, so the handle is still destroyed.
    if (tjDecompress2(tj, data.data(), data.size(), out.data(), kW, 0, kH, TJPF_RGBA, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

void BM_BareWebPDecodeRGBA(benchmark::State& state) {
  const Bytes& data = webp();
  for (auto _ : state) {
    int w = 0, h = 0;
    // The library allocates the output itself, so unlike the JPEG baseline this one includes an
    // allocation and a free in each pass.
    std::uint8_t* out = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
    benchmark::DoNotOptimize(out);
    WebPFree(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

// A read cursor over encoded bytes it does not own. Each pass makes a new one, which starts the
// next decode at offset 0 again.
struct PngSource {
  const Bytes* data;
  std::size_t at;
};

void BM_BareLibpng(benchmark::State& state) {
  const Bytes& data = png();
  Bytes out(std::size_t{kW} * kH * 4);
  std::vector<png_bytep> rows(kH);
  // Points each row at its place in `out`: row 2 starts at byte 2 * 7680 = 15,360. Neither vector
  // is resized later, so the pointers stay valid for all passes.
  for (std::uint32_t y = 0; y < kH; ++y) rows[y] = out.data() + std::size_t{y} * kW * 4;
  for (auto _ : state) {
    // A libpng read struct decodes one image only, so it is created and destroyed in every pass
    // and that cost belongs to the baseline.
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // libpng reports errors by jumping back here with a nonzero value. The jump target has to be
    // set before the first read call below.
    if (setjmp(png_jmpbuf(p))) {
      state.SkipWithError("libpng failed");
      png_destroy_read_struct(&p, &info, nullptr);
      return;
    }
    PngSource src{&data, 0};
    // libpng takes a plain function pointer, so the lambda captures nothing and gets its cursor
    // through the io pointer. It must supply exactly the `n` bytes asked for.
    png_set_read_fn(p, &src, [](png_structp ps, png_bytep o, png_size_t n) {
      auto* s = static_cast<PngSource*>(png_get_io_ptr(ps));
      std::memcpy(o, s->data->data() + s->at, n);
      s->at += n;
    });
    png_read_info(p, info);
    // These transforms must be set after png_read_info and before png_read_update_info. Together
    // they turn other colour types into 8-bit RGBA, the four bytes a pixel that the rows are
    // spaced for; the picture here is RGBA already.
    png_set_strip_16(p);
    png_set_expand(p);
    png_set_gray_to_rgb(p);
    png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(p, info);
    png_read_image(p, rows.data());
    png_destroy_read_struct(&p, &info, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

// A half-size picture scaled up to 1080p, and a one-row scroll of a 1080p
// canvas, against memcpy of the bytes each writes.
void BM_ScaledDrawWrite(benchmark::State& state) {
  CanvasMap canvases;
  (void)canvases.write_draws(1, kW, kH, 0, {});
  // The source is 960 x 540, or 2,073,600 bytes, so each source pixel covers 2 x 2 canvas pixels.
  Bytes half = testing::test_pattern(kW / 2, kH / 2);
  base::Bytes shared = base::Bytes::copy_from(half);
  for (auto _ : state) {
    std::vector<DecodedDraw> draws;
    draws.push_back(decoded::Pixels{.pixels = shared, .x = 0, .y = 0, .width = kW, .height = kH,
                                    .source_width = kW / 2, .source_height = kH / 2});
    (void)canvases.write_draws(1, kW, kH, 0, std::move(draws));
  }
  // Counts the canvas bytes written, four times the source bytes read, to match the memcpy row.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

void BM_CopyDrawWrite(benchmark::State& state) {
  CanvasMap canvases;
  (void)canvases.write_draws(1, kW, kH, 0, {});
  // The direction flips each pass. First rows 1 to 1079 move up to row 0, then rows 0 to 1078 move
  // down to row 1. Source and destination overlap in all but one row, so both copy orders are
  // exercised.
  bool down = false;
  for (auto _ : state) {
    std::vector<DecodedDraw> draws;
    draws.push_back(decoded::Copy{.x = 0, .y = down ? 1u : 0u, .width = kW, .height = kH - 1, .source_x = 0,
                                  .source_y = down ? 0u : 1u});
    down = !down;
    (void)canvases.write_draws(1, kW, kH, 0, std::move(draws));
  }
  // One row less than the canvas is moved: 1920 * 1079 * 4 = 8,286,720 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * (kH - 1) * 4);
}

void BM_Memcpy1080p(benchmark::State& state) {
  // Both vectors are filled when constructed, so their pages are already touched when the timed
  // copies begin.
  Bytes a(std::size_t{kW} * kH * 4, 1);
  Bytes b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler treat the copied bytes as read, so repeated identical copies are not
    // removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kW * kH * 4);
}

// Counts the change notices and drops outgoing messages, so only the delivery work is measured.
struct NullTarget : FrameDeliveryTarget {
  void canvases_changed(std::vector<std::uint64_t>) override { ++changes; }
  base::Task<void> send(v1::ClientMessage) override { co_return; }
  int changes = 0;
};

// A FrameEnd to CanvasesChanged: one frame with a 64 x 64 fill per window.
void BM_FrameEndToCanvasesChanged(benchmark::State& state) {
  auto windows = static_cast<std::uint64_t>(state.range(0));
  base::testing::TestRuntime rt;
  FrameTable frames;
  SharedWindowSizes sizes;
  CanvasMap canvases;
  NullTarget target;
  for (std::uint64_t w = 1; w <= windows; ++w) sizes.sizes.record(w, 1, 256, 256);
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Frame ids start at 1 and rise by one each pass, so no id is used twice.
    ++id;
    std::vector<FrameTable::FrameReference> refs;
    for (std::uint64_t w = 1; w <= windows; ++w) refs.push_back({w, 0, 1});
    frames.begin_frame(id, refs);
    for (std::uint64_t w = 1; w <= windows; ++w) {
      // A slot is reserved before the draw is added to it, the same two steps the hostile stream
      // below takes around its decode.
      auto slot = frames.reserve_draw(id, w, false);
      frames.add_draw(id, *slot, decoded::Fill{.x = 0, .y = 0, .width = 64, .height = 64, .pixel = {1, 2, 3, 4}});
    }
    // The count given here equals the draws just added, one for each window.
    frames.end_frame(id, static_cast<std::uint32_t>(windows), Instant{});
    (void)rt.run(deliver_frames(frames, sizes, canvases, Instant{}, target));
  }
  // One notice is expected for each frame. Without this check, a run whose frames were never
  // presented would still report a good time.
  if (target.changes != static_cast<int>(state.iterations())) state.SkipWithError("a frame was not presented");
}

// On Linux ru_maxrss is in KiB and is the highest value the process has reached; it does not fall
// when memory is freed. Benchmarks run earlier in the same process therefore raise it and can hide
// growth here.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// What a peer can make a session hold: windows of 65535 x 65535, frames that
// never end with the most references, and a flood of 1 MiB raw draws (each
// its own received buffer). The peak resident size is the figure.
void BM_HostileStreamPeakMemory(benchmark::State& state) {
  long before = peak_rss_kib();
  std::uint64_t refused = 0;
  std::uint64_t frames_begun = 0;
  for (auto _ : state) {
    base::testing::TestRuntime rt;
    FrameTable frames;
    SharedWindowSizes sizes;
    CanvasMap canvases;
    NullTarget target;
    auto budget = DecodeBudget::create();
    std::vector<std::pair<std::size_t, base::Result<DecodedDraw, std::string>>> results;
    // Only sizes are recorded here. One such window held in full at four bytes a pixel would take
    // 65535 * 65535 * 4 bytes, just under 16 GiB.
    for (std::uint64_t w = 1; w <= 10000; ++w) sizes.sizes.record(w, 1, 65535, 65535);
    std::uint64_t next_window = 1;
    for (std::uint64_t id = 1; id <= 400; ++id) {
      std::vector<FrameTable::FrameReference> refs;
      // The window ids wrap within the recorded 1 to 10000: a counter of 9999 gives 10000, and
      // 10000 gives 1.
      for (std::size_t r = 0; r < FrameTable::kMaxReferences; ++r) refs.push_back({next_window++ % 10000 + 1, 0, 1});
      // The draws below are sent whether or not the frame was accepted, as a peer ignoring the
      // refusal would do.
      if (frames.begin_frame(id, refs)) ++frames_begun;
      for (int d = 0; d < 8; ++d) {
        v1::WindowDraw draw;
        draw.frame_id = id;
        draw.window_id = refs[static_cast<std::size_t>(d)].window_id;
        draw.width = 512;
        draw.height = 512;
        draw.encoding = v1::Encoding::Raw;
        // 512 * 512 * 4 is 1 MiB. Over 400 frames of 8 draws that is 3200 MiB sent, so the peak
        // shows how much of it was held.
        draw.data = base::Bytes::from_vector(Bytes(512 * 512 * 4, static_cast<std::uint8_t>(d)));
        auto slot = frames.reserve_draw(id, draw.window_id, false);
        // Without a slot the draw is skipped before decoding, and it is not counted in `refused`,
        // which covers decode failures only.
        if (!slot) continue;
        auto decoded = decode_window_draw(draw, budget);
        if (!decoded) {
          ++refused;
          frames.fail_frame(id);
          continue;
        }
        frames.add_draw(id, *slot, std::move(*decoded));
      }
      // Every third frame ends (presenting onto 65535 x 65535 windows).
      if (id % 3 == 0) {
        // This happens for 133 of the 400 ids, 3 to 399; the other 267 are left without an end.
        frames.end_frame(id, 8, Instant{});
        (void)rt.run(deliver_frames(frames, sizes, canvases, Instant{}, target));
      }
    }
    benchmark::DoNotOptimize(canvases.bytes_in_use());
  }
  // Reading the peak after the session objects are gone is fine, because it is a high-water mark.
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  state.counters["draws_refused"] = static_cast<double>(refused);
  state.counters["frames_begun"] = static_cast<double>(frames_begun);
}

}  // namespace

BENCHMARK(BM_JpegDrawIntoCanvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDrawDecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTjDecompress2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpDrawIntoCanvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebPDecodeRGBA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDrawIntoCanvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledDrawWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDrawWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameEndToCanvasesChanged)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
// One iteration is enough: the peak cannot fall, so a second pass could not give a figure of its
// own.
BENCHMARK(BM_HostileStreamPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The strings repeat the function names registered above, so renaming a benchmark means changing
// its pair too.
NORLA_BENCH_RATIO("BM_JpegDrawIntoCanvas", "BM_BareTjDecompress2");
NORLA_BENCH_RATIO("BM_JpegDrawDecodeOnly", "BM_BareTjDecompress2");
NORLA_BENCH_RATIO("BM_WebpDrawIntoCanvas", "BM_BareWebPDecodeRGBA");
NORLA_BENCH_RATIO("BM_PngDrawIntoCanvas", "BM_BareLibpng");
NORLA_BENCH_RATIO("BM_ScaledDrawWrite", "BM_Memcpy1080p");
NORLA_BENCH_RATIO("BM_CopyDrawWrite", "BM_Memcpy1080p");
NORLA_BENCH_MAIN();
