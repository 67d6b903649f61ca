// Content through our CLIPBOARD selection to an INCR reader, against a bare
// xcb owner running the same INCR loop; bitmaps to and from PNG, against
// bare libpng encoding and decoding.
#include <png.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "base/runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "bench/common/xcb_incr.h"
#include "desktop/native/native_formats/conversions.h"
#include "platform/x11data/data_thread.h"
#include "platform/x11data/selection_clipboard.h"

namespace {

namespace nf = desktop::native::native_formats;
using platform::x11data::SelectionData;

// One piece per ChangeProperty on both sides.
constexpr std::size_t kPiece = 256 * 1024;

// The two candidate sizes are 64 MiB and 4 MiB; in pieces of kPiece that is 256 or 16 steps per
// transfer.
std::size_t transfer_bytes() { return bench::bench_size(64u << 20, 4u << 20); }

// The fixed seed yields the same bytes in each run. The string is built on the first call and
// lives until the program exits, which lets Fixed hand out a view of it without copying.
const std::string& payload() {
  static const std::string p = [] {
    std::string s(transfer_bytes(), '\0');
    std::mt19937 gen(1);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }();
  return p;
}

// Answers whatever target is asked for with the payload, calling done before fetch returns, so the
// source itself adds no waiting.
struct Fixed final : platform::x11data::TargetSource {
  void fetch(const std::string&, std::uint32_t, std::function<void(std::optional<SelectionData>)> done) override {
    const std::string& p = payload();
    done(SelectionData{nullptr, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}});
  }
};

void BM_SelectionIncr(benchmark::State& state) {
  // Locals are destroyed in reverse order, so the reader and the clipboard go away before the data
  // thread that the clipboard was started on.
  auto thread = platform::x11data::DataThread::start();
  if (!thread) return state.SkipWithError("no display");
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  auto clipboard = platform::x11data::start_selection_clipboard(**thread);
  auto [tx, rx] = base::reply_channel<platform::x11data::PublishOutcome>();
  clipboard->publish(1, clipboard->sequence(), {"application/x-bench"}, std::make_shared<Fixed>(), std::move(tx));
  // Waits for the outcome before a reader exists; a read started earlier could find the selection
  // without our content.
  auto published = rt.block_on(rx.recv());
  // Three layers are tested in turn: that block_on gave a result, that a reply arrived, and that
  // the outcome itself is a success. Each must hold before the next is dereferenced.
  if (!published || !*published || !**published) return state.SkipWithError("not published");
  bench::IncrReader reader("CLIPBOARD", "application/x-bench");
  for (auto _ : state) {
    // Only the length is compared, not the content. Returning at once leaves the loop, so a failed
    // transfer is not measured further.
    if (reader.read() != payload().size()) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void BM_BareXcbIncr(benchmark::State& state) {
  // The selection, target and payload are those of BM_SelectionIncr, which leaves the owner's side
  // as the difference.
  bench::run_bare_incr(state, "CLIPBOARD", "application/x-bench", payload(), kPiece);
}

// ---- bitmaps ----

std::uint32_t side_w() {
  // Kept in a static so that the buffers, row offsets and image headers all agree on one width. At
  // 3840 by 2160 the RGBA picture takes 33,177,600 bytes, at 384 by 216 it takes 331,776.
  static const auto w = static_cast<std::uint32_t>(bench::bench_size(3840, 384));
  return w;
}
std::uint32_t side_h() {
  static const auto h = static_cast<std::uint32_t>(bench::bench_size(2160, 216));
  return h;
}

// A picture with gradients and some noise, as RGBA rows.
const std::vector<std::uint8_t>& rgba() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> v(std::size_t{side_w()} * side_h() * 4);
    std::mt19937 gen(2);
    for (std::uint32_t y = 0; y < side_h(); ++y) {
      for (std::uint32_t x = 0; x < side_w(); ++x) {
        // Four bytes per pixel, rows without padding: at width 3840, pixel x = 1, y = 1 starts at
        // byte (3840 + 1) * 4 = 15,364.
        auto* p = &v[(std::size_t{y} * side_w() + x) * 4];
        // The gradient reaches 254 and the noise adds 0 to 7, so the sum can pass 255 and the cast
        // wraps it: at x = 3839 of 3840, 254 + 7 = 261 becomes 5.
        p[0] = static_cast<std::uint8_t>(x * 255 / side_w() + (gen() & 7));
        p[1] = static_cast<std::uint8_t>(y * 255 / side_h() + (gen() & 7));
        p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
        p[3] = 255;
      }
    }
    return v;
  }();
  return px;
}

// libpng's write callback, which may run many times per image; each call appends to the vector
// registered through png_set_write_fn.
void write_to(png_structp p, png_bytep d, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
  out->insert(out->end(), d, d + n);
}

std::vector<std::uint8_t> bare_encode() {
  std::vector<std::uint8_t> out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, write_to, nullptr);
  // Eight bits per channel in RGBA matches the four-byte pixels of rgba(), so rows go in
  // unconverted. Without interlacing, one pass from top to bottom is enough.
  png_set_IHDR(p, info, side_w(), side_h(), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Level 1 is zlib's fastest level that still compresses; it has to be set before the first row
  // is written.
  png_set_compression_level(p, 1);
  png_write_info(p, info);
  for (std::uint32_t y = 0; y < side_h(); ++y) png_write_row(p, rgba().data() + std::size_t{y} * side_w() * 4);
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// The same picture as a top-down 32-bit BMP file.
const std::vector<std::uint8_t>& bmp() {
  static const std::vector<std::uint8_t> b = [] {
    auto png = bare_encode();
    auto store = *nf::StoredFormat::from_bytes(png);
    nf::DataLease lease;
    // The picture takes a detour through PNG: it is encoded, stored, and converted to BMP by the
    // same function that BM_PngToBmp measures.
    auto out = nf::native_form_of({"image/bmp", "image/png", nf::Representation::bmp}, store, lease);
    auto view = nf::StoredFormat::map(*out);
    // Copies the bytes out, because the mapped view and the converted format are locals that end
    // with this lambda.
    return std::vector<std::uint8_t>(view->bytes().begin(), view->bytes().end());
  }();
  return b;
}

void BM_BmpToPng(benchmark::State& state) {
  nf::DataLease lease;
  const nf::NativeFormat format{"image/bmp", "image/png", nf::Representation::bmp};
  // The first call builds the BMP, so it must come before the loop to keep that work out of the
  // timing.
  const auto& file = bmp();
  for (auto _ : state) {
    auto png = nf::store_native_bytes(format, file, lease);
    if (!png) return state.SkipWithError("encode failed");
  }
  // All four bitmap benchmarks count the raw RGBA size, not the BMP or PNG size, so their
  // throughputs can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

void BM_BareLibpngEncode(benchmark::State& state) {
  (void)rgba();
  // The picture was already built by the call above; otherwise the first encoding would include
  // generating it.
  for (auto _ : state) benchmark::DoNotOptimize(bare_encode());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

void BM_PngToBmp(benchmark::State& state) {
  // The input comes from bare_encode, as in BM_BareLibpngDecode, so both decoders read the same
  // image.
  auto store = *nf::StoredFormat::from_bytes(bare_encode());
  nf::DataLease lease;
  const nf::NativeFormat format{"image/bmp", "image/png", nf::Representation::bmp};
  for (auto _ : state) {
    auto out = nf::native_form_of(format, store, lease);
    if (!out) return state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

// A read position over the encoded bytes. Each decoding needs a new one, since at has to start
// from zero.
struct Source {
  const std::vector<std::uint8_t>* data;
  std::size_t at = 0;
};

void BM_BareLibpngDecode(benchmark::State& state) {
  auto png = bare_encode();
  // Allocated once and overwritten in each iteration, so the baseline does not pay for an output
  // buffer per image.
  std::vector<std::uint8_t> out(rgba().size());
  for (auto _ : state) {
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    Source src{&png};
    // The lambda captures nothing, so it converts to the plain function pointer libpng expects;
    // its state arrives through the io pointer.
    png_set_read_fn(p, &src, [](png_structp ps, png_bytep o, png_size_t n) {
      auto* s = static_cast<Source*>(png_get_io_ptr(ps));
      std::memcpy(o, s->data->data() + s->at, n);
      s->at += n;
    });
    png_read_info(p, info);
    // png_read_info has to come first, as it consumes the header. Rows arrive as 8-bit RGBA, as
    // bare_encode wrote them, so no transformation is set up.
    for (std::uint32_t y = 0; y < side_h(); ++y) png_read_row(p, out.data() + std::size_t{y} * side_w() * 4, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

}  // namespace

// The selection is served from the data thread, whose work the calling thread's CPU time would
// miss, so wall time is used.
BENCHMARK(BM_SelectionIncr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXcbIncr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BmpToPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibpngEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngToBmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibpngDecode)->Unit(benchmark::kMillisecond);
NORLA_BENCH_RATIO("BM_SelectionIncr", "BM_BareXcbIncr");
NORLA_BENCH_RATIO("BM_BmpToPng", "BM_BareLibpngEncode");
NORLA_BENCH_RATIO("BM_PngToBmp", "BM_BareLibpngDecode");
NORLA_BENCH_MAIN();
