// The clipboard end to end on the test display: a session's copy read by
// xclip, and xclip's copy read by a session, through the real selection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <thread>

#include "app/clipboard/clipboard_bridge.h"
#include "base/runtime.h"
#include "desktop/native/native_formats/testing/png_fixtures.h"
#include "platform/x11data/data_thread.h"

namespace app::clipboard {
namespace {

using namespace std::chrono_literals;

// A command that cannot start, fails or prints nothing gives the same empty string, since the exit
// status is dropped; callers notice only by comparing the output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Serves reads from its own copy of the map, so the caller's map may change later. A type the map
// lacks makes at() throw, so an offer should list only its keys.
class MapSource final : public data::DataSource {
 public:
  explicit MapSource(std::map<std::string, std::string> content) : content_(std::move(content)) {}
  base::Task<data::FormatRead> read(std::string mime_type) override {
    const std::string& b = content_.at(mime_type);
    co_return *data::StoredFormat::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }

 private:
  std::map<std::string, std::string> content_;
};

// Random bytes hardly compress, so the PNG stays near its raw 1400 * 1000 * 4 = 5,600,000 bytes,
// above the 5,242,880 the test demands. The fixed seed gives the same image on each run.
std::string big_png() {
  std::mt19937 gen(3);
  const std::uint32_t w = 1400, h = 1000;
  std::vector<std::vector<std::uint8_t>> rows(h, std::vector<std::uint8_t>(w * 4));
  for (auto& r : rows) {
    for (auto& b : r) b = static_cast<std::uint8_t>(gen());
  }
  auto png = desktop::native::native_formats::testing::encode_png(w, h, PNG_COLOR_TYPE_RGBA, 8, rows);
  return std::string(png.begin(), png.end());
}

TEST(ClipboardOnTheDisplay, SessionCopiesReachXclipAndXclipCopiesReachSessions) {
  auto thread = platform::x11data::DataThread::start();
  ASSERT_TRUE(thread.has_value()) << thread.error();
  base::Runtime rt(base::Runtime::Options{.workers = 2});
  // Declared before the clipboard and the bridge, so they are destroyed after them: the callback
  // below uses all three by reference.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ClipboardEvent> events;
  auto selection = platform::x11data::start_selection_clipboard(**thread);
  auto native = std::make_shared<NativeClipboard>(selection, rt.executor(), [&](ClipboardEvent e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  });
  ClipboardBridge bridge(native);
  // Takes one event, waiting up to 10 s, and hands it to the bridge before the caller sees it. The
  // lock is released first, so the callback can queue further events while the bridge works.
  auto pump = [&]() -> std::optional<ClipboardEvent> {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return !events.empty(); })) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    lock.unlock();
    bridge.finish_native_operation(e);
    return e;
  };
  bridge.set_session_access("A", true, true);
  bridge.focus_session("A");

  // The session copies text, HTML and a 5 MiB PNG.
  const std::string png = big_png();
  ASSERT_GT(png.size(), 5u << 20);
  std::map<std::string, std::string> content = {
      {"text/plain", "caf\xc3\xa9 au lait"}, {"text/html", "<p>caf\xc3\xa9</p>"}, {"image/png", png}};
  data::DataLease lease;
  bridge.route_session_offer("A", lease, native->sequence());
  bridge.handle_session_event("A", {{"text/plain", "text/html", "image/png"}, std::make_shared<MapSource>(content)}, lease);
  auto published = pump();
  ASSERT_TRUE(published && std::holds_alternative<clipboard_event::Published>(*published));

  // A paste that fails or runs past 30 s comes back empty or cut short, and the comparisons below
  // catch it.
  auto out = [](const std::string& target) {
    return run("timeout 30 xclip -selection clipboard -t '" + target + "' -o 2>/dev/null");
  };
  EXPECT_EQ(out("text/plain"), content["text/plain"]);
  // The session never offered this target; its text/plain is served under the X name too.
  EXPECT_EQ(out("UTF8_STRING"), content["text/plain"]);
  EXPECT_EQ(out("text/html"), content["text/html"]);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(out("image/png") == png);
  auto bmp = out("image/bmp");
  // BMP was not offered either, so it is made from the PNG: a 14-byte file header, a 40-byte info
  // header and 4 bytes a pixel, 5,600,054 in all.
  ASSERT_EQ(bmp.size(), 14u + 40 + 1400u * 1000 * 4);
  EXPECT_EQ(bmp.substr(0, 2), "BM");

  // xclip copies: the session is offered its content and reads it.
  char name[] = "/tmp/clipboard-display-XXXXXX";
  ::close(::mkstemp(name));
  std::ofstream(name) << "from xclip";
  // xclip stays in the background to serve the selection. With its output sent to /dev/null it
  // does not hold the pipe open, so run() returns.
  run(std::string("xclip -selection clipboard -t UTF8_STRING -i ") + name + " >/dev/null 2>&1");
  std::remove(name);
  std::optional<LocalOffer> offer;
  // Other events may come before the one that calls for a new offer, so up to four are taken.
  for (int i = 0; i < 4 && !offer; ++i) {
    auto e = pump();
    ASSERT_TRUE(e);
    if (ClipboardBridge::should_reoffer(*e, native->sequence())) offer = bridge.offer_local_formats("A");
  }
  ASSERT_TRUE(offer);
  EXPECT_FALSE(lease.is_active());  // another program's copy withdrew the session's
  EXPECT_EQ(offer->content.formats, (std::vector<std::string>{"text/plain"}));
  auto read = [&](const LocalOffer& o) { return rt.block_on(o.content.source->read("text/plain")); };
  auto got = read(*offer);
  ASSERT_TRUE(got && *got);
  auto view = data::StoredFormat::map(**got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->bytes().data()), view->bytes().size()), "from xclip");

  // After another copy the old content cannot be read any more.
  auto snapshot = native->snapshot_for(offer->sequence);
  ASSERT_TRUE(snapshot);
  std::ofstream(name) << "newer";
  run(std::string("xclip -selection clipboard -t UTF8_STRING -i ") + name + " >/dev/null 2>&1");
  std::remove(name);
  // Waits up to 200 * 10 ms = 2 s for the sequence to move on, without pumping events.
  for (int i = 0; i < 200 && native->sequence() == offer->sequence; ++i) std::this_thread::sleep_for(10ms);
  auto stale = rt.block_on(snapshot->source->read("text/plain"));
  // The outer result must be there and the inner one must hold the error.
  ASSERT_TRUE(stale && !*stale);
  EXPECT_EQ(stale->error().code, 10);
  EXPECT_EQ(stale->error().message, "the native format could not be read");
  native.reset();
  selection.reset();
}

}  // namespace
}  // namespace app::clipboard
