// The session's cursor and window icon pictures as the window host turns
// them into the desktop's cursors and icons: PNGs of any size (made with the
// stock encoder, then cut short or changed), other formats, stated sizes
// true or false, hotspots anywhere in 32 bits, hashes that repeat. Nothing
// may crash or trip a sanitizer, and the host hands the desktop only
// pictures it can take, decoded no larger than that:
//   - a cursor of 1 to 256 pixels a side with its hotspot inside it;
//   - an icon of 1 to 1024 pixels a side.
//
// Input: records of an operation byte and its argument bytes.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "base/testing/manual_clock.h"
#include "desktop/seamless/host/seamless_host.h"
#include "desktop/seamless/host/testing/recording_presenter.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "platform/window/testing/fake_desktop.h"

namespace {

namespace vd = ::marquen::norla::virtualdesktop::v1;
namespace sev = desktop::session::seamless_event;
namespace host = desktop::seamless::host;
namespace wv1 = ::marquen::norla::virtualdesktop::window::v1;
using platform::window::testing::FakeDesktop;

using base::testing::FuzzInput;
using base::testing::fuzz_require;

// Small, around the desktop's limits, or far past them; large ones stay
// cheap to make (at most 1 Mpx).
vd::Image picture(FuzzInput& in) {
  auto p = desktop::session::testing::fuzz_picture(in, std::uint64_t{1} << 20);
  vd::Image image;
  image.data = base::Bytes::copy_from(p.bytes);
  image.content_hash = base::Bytes::copy_from(std::to_string(in.byte() % 8));
  const std::uint8_t sized = in.byte();
  if (sized & 1) image.size = vd::Size{sized & 2 ? p.width : in.u16(), sized & 4 ? p.height : in.u16()};
  return image;
}

// The journal's "create_cursor WxH X,Y" and "set_icon N WxH" lines.
void check_journal(const std::vector<std::string>& journal) {
  for (const auto& line : journal) {
    std::istringstream s(line);
    std::string what;
    s >> what;
    char x = 0, comma = 0;
    if (what == "create_cursor") {
      std::uint64_t w = 0, h = 0;
      std::int64_t hx = -1, hy = -1;
      s >> w >> x >> h >> hx >> comma >> hy;
      fuzz_require(w >= 1 && w <= 256 && h >= 1 && h <= 256);
      fuzz_require(hx >= 0 && hx < static_cast<std::int64_t>(w) && hy >= 0 && hy < static_cast<std::int64_t>(h));
    } else if (what == "set_icon") {
      std::uint64_t window = 0, w = 0, h = 0;
      s >> window;
      if (!(s >> w >> x >> h)) continue;  // "none"
      fuzz_require(w >= 1 && w <= 1024 && h >= 1 && h <= 1024);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeDesktop* desktop = new FakeDesktop();
  desktop->clear_journal();
  FuzzInput in(data, size);
  base::testing::ManualClock clock;
  host::testing::RecordingPresenter presenter;
  auto canvases = std::make_shared<desktop::session::CanvasMap>();
  auto [events, received] = base::unbounded<desktop::session::HostEvent>();
  host::SeamlessHost::Options options;
  options.clock = &clock;
  {
    host::SeamlessHost seamless(events, canvases, "fuzz", *desktop, std::move(options));
    seamless.apply_session_event(&presenter, sev::SessionReady{false});
    while (!in.done()) {
      const std::uint8_t op = in.byte();
      const std::uint64_t id = 1 + op / 4 % 4;
      switch (op % 4) {
        case 0: {
          wv1::Window w;
          w.window_id = id;
          w.geometry = vd::Rectangle{10, 10, 64, 48};
          w.title = "w";
          vd::Icon icon;
          for (std::uint8_t n = in.byte() % 4; n > 0; --n) icon.images.push_back(picture(in));
          w.icon = std::move(icon);
          seamless.apply_session_event(&presenter, sev::Window{std::move(w)});
          (void)canvases->write_draws(id, 64, 48, 0, {});
          seamless.apply_session_event(&presenter, sev::CanvasesChanged{{id}});
          break;
        }
        case 1: {
          desktop::seamless::host::cv1::Cursor cursor;
          static const char* const kNames[] = {"custom", "none", "pointer", "", "ew-resize", "url(x)"};
          cursor.name = kNames[in.byte() % 6];
          if (in.byte() & 1) cursor.image = picture(in);
          cursor.hotspot_x = in.u32();
          cursor.hotspot_y = in.u32();
          seamless.apply_session_event(&presenter, sev::Cursor{std::move(cursor)});
          break;
        }
        case 2:
          seamless.apply_session_event(&presenter, sev::WindowGone{id});
          break;
        default:
          seamless.about_to_wait();
          break;
      }
      while (received.try_recv()) {
      }
    }
    fuzz_require(seamless.cached_cursors() <= host::kMaxCachedCursors);
  }
  check_journal(desktop->journal());
  return 0;
}
