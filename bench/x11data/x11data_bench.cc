// Content through our CLIPBOARD selection to an INCR reader, against a bare
// xcb owner running the same INCR loop; bitmaps to and from PNG, against
// bare libpng encoding and decoding.
#include <png.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "desktop/seamless/native_formats/conversions.h"
#include "platform/x11data/data_thread.h"
#include "platform/x11data/selection_clipboard.h"

namespace {

namespace nf = desktop::seamless::native_formats;
using platform::x11data::SelectionData;

// One piece per ChangeProperty on both sides.
constexpr std::size_t kPiece = 256 * 1024;

std::size_t transfer_bytes() { return bench::bench_size(64u << 20, 4u << 20); }

const std::string& payload() {
  static const std::string p = [] {
    std::string s(transfer_bytes(), '\0');
    std::mt19937 gen(1);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }();
  return p;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

xcb_window_t make_window(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  return w;
}

// Reads CLIPBOARD's `target` by INCR; gives the byte count.
std::size_t incr_read(xcb_connection_t* c, xcb_window_t w, xcb_atom_t clipboard, xcb_atom_t target, xcb_atom_t prop,
                      xcb_atom_t incr) {
  xcb_convert_selection(c, w, clipboard, target, prop, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::size_t total = 0;
  bool incremental = false;
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    std::uint8_t type = e->response_type & 0x7F;
    bool take = (type == XCB_SELECTION_NOTIFY && !incremental) ||
                (type == XCB_PROPERTY_NOTIFY && incremental &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->state == XCB_PROPERTY_NEW_VALUE &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == prop);
    std::free(e);
    if (!take) continue;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20), nullptr);
    if (!r) return 0;
    int len = xcb_get_property_value_length(r);
    bool is_incr = r->type == incr;
    std::free(r);
    xcb_flush(c);
    if (!incremental) {
      if (!is_incr) return static_cast<std::size_t>(len);
      incremental = true;
      continue;
    }
    if (len == 0) return total;
    total += static_cast<std::size_t>(len);
  }
  return total;
}

struct Reader {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t w = make_window(c);
  xcb_atom_t clipboard = atom(c, "CLIPBOARD"), target = atom(c, "application/x-bench"), prop = atom(c, "BENCH_READ"),
             incr = atom(c, "INCR");
  ~Reader() { xcb_disconnect(c); }
  std::size_t read() { return incr_read(c, w, clipboard, target, prop, incr); }
};

struct Fixed final : platform::x11data::TargetSource {
  void fetch(const std::string&, std::uint32_t, std::function<void(std::optional<SelectionData>)> done) override {
    const std::string& p = payload();
    done(SelectionData{nullptr, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}});
  }
};

void BM_SelectionIncr(benchmark::State& state) {
  auto thread = platform::x11data::DataThread::start();
  if (!thread) return state.SkipWithError("no display");
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  auto clipboard = platform::x11data::start_selection_clipboard(**thread);
  auto [tx, rx] = base::reply_channel<platform::x11data::PublishOutcome>();
  clipboard->publish(1, clipboard->sequence(), {"application/x-bench"}, std::make_shared<Fixed>(), std::move(tx));
  auto published = rt.block_on(rx.recv());
  if (!published || !*published || !**published) return state.SkipWithError("not published");
  Reader reader;
  for (auto _ : state) {
    if (reader.read() != payload().size()) return state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

// The bare owner: the same INCR protocol, nothing else.
void bare_owner(std::atomic<bool>& ready, std::atomic<xcb_window_t>& window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t w = make_window(c);
  window = w;
  xcb_atom_t clipboard = atom(c, "CLIPBOARD"), incr = atom(c, "INCR");
  xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
  free(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
  ready = true;
  const std::string& p = payload();
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0, target = 0;
  std::size_t offset = 0;
  bool sending = false;
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    std::uint8_t type = e->response_type & 0x7F;
    if (type == XCB_CLIENT_MESSAGE) {  // the benchmark's stop
      std::free(e);
      break;
    }
    if (type == XCB_SELECTION_REQUEST) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
      requestor = r->requestor, property = r->property, target = r->target, offset = 0, sending = true;
      std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
      std::uint32_t size = static_cast<std::uint32_t>(p.size());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY, n.time = r->time, n.requestor = requestor, n.selection = clipboard;
      n.target = target, n.property = property;
      xcb_send_event(c, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    } else if (type == XCB_PROPERTY_NOTIFY && sending) {
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (pn->window == requestor && pn->atom == property && pn->state == XCB_PROPERTY_DELETE) {
        std::size_t n = std::min(kPiece, p.size() - offset);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, target, 8, static_cast<std::uint32_t>(n),
                            p.data() + offset);
        offset += n;
        if (n == 0) sending = false;
        xcb_flush(c);
      }
    }
    std::free(e);
  }
  xcb_disconnect(c);
}

void BM_BareXcbIncr(benchmark::State& state) {
  std::atomic<bool> ready{false};
  std::atomic<xcb_window_t> window{0};
  std::thread owner([&] { bare_owner(ready, window); });
  while (!ready) std::this_thread::yield();
  {
    Reader reader;
    for (auto _ : state) {
      if (reader.read() != payload().size()) {
        state.SkipWithError("short read");
        break;
      }
    }
  }
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE, m.format = 32, m.window = window, m.type = XCB_ATOM_STRING;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
  owner.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

// ---- bitmaps ----

std::uint32_t side_w() {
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
        auto* p = &v[(std::size_t{y} * side_w() + x) * 4];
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

void write_to(png_structp p, png_bytep d, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
  out->insert(out->end(), d, d + n);
}

std::vector<std::uint8_t> bare_encode() {
  std::vector<std::uint8_t> out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, write_to, nullptr);
  png_set_IHDR(p, info, side_w(), side_h(), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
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
    auto out = nf::native_form_of({"image/bmp", "image/png", nf::Representation::bmp}, store, lease);
    auto view = nf::StoredFormat::map(*out);
    return std::vector<std::uint8_t>(view->bytes().begin(), view->bytes().end());
  }();
  return b;
}

void BM_BmpToPng(benchmark::State& state) {
  nf::DataLease lease;
  const nf::NativeFormat format{"image/bmp", "image/png", nf::Representation::bmp};
  const auto& file = bmp();
  for (auto _ : state) {
    auto png = nf::store_native_bytes(format, file, lease);
    if (!png) return state.SkipWithError("encode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

void BM_BareLibpngEncode(benchmark::State& state) {
  (void)rgba();
  for (auto _ : state) benchmark::DoNotOptimize(bare_encode());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

void BM_PngToBmp(benchmark::State& state) {
  auto store = *nf::StoredFormat::from_bytes(bare_encode());
  nf::DataLease lease;
  const nf::NativeFormat format{"image/bmp", "image/png", nf::Representation::bmp};
  for (auto _ : state) {
    auto out = nf::native_form_of(format, store, lease);
    if (!out) return state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

struct Source {
  const std::vector<std::uint8_t>* data;
  std::size_t at = 0;
};

void BM_BareLibpngDecode(benchmark::State& state) {
  auto png = bare_encode();
  std::vector<std::uint8_t> out(rgba().size());
  for (auto _ : state) {
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    Source src{&png};
    png_set_read_fn(p, &src, [](png_structp ps, png_bytep o, png_size_t n) {
      auto* s = static_cast<Source*>(png_get_io_ptr(ps));
      std::memcpy(o, s->data->data() + s->at, n);
      s->at += n;
    });
    png_read_info(p, info);
    for (std::uint32_t y = 0; y < side_h(); ++y) png_read_row(p, out.data() + std::size_t{y} * side_w() * 4, nullptr);
    png_destroy_read_struct(&p, &info, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rgba().size()));
}

}  // namespace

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
