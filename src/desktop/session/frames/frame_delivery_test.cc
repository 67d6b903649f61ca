/*
 * Runs whole delivery passes over a real frame table, size store and canvas map, with a fake
 * target that records what comes out. A test records window sizes, starts frames and fills them
 * with decoded draws, then calls deliver; that pass paints canvases, names changed windows and
 * sends requests and reports. The fixture lives through one test, so later passes build on what
 * earlier ones showed, finished or asked for. Times are passed in by hand.
 */
#include "desktop/session/frames/frame_delivery.h"

#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"
#include "desktop/session/draw/decode_window_draw.h"

namespace desktop::session {
namespace {

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;
using Ref = FrameTable::FrameReference;

// Keeps one entry per call, in call order, so a test can check how often the target was told as
// well as what.
struct FakeTarget : FrameDeliveryTarget {
  void canvases_changed(std::vector<std::uint64_t> ids) override { changed.push_back(std::move(ids)); }
  base::Task<void> send(v1::ClientMessage message) override {
    sent.push_back(std::move(message));
    co_return;
  }
  std::vector<v1::FrameCompletion> completions() const {
    std::vector<v1::FrameCompletion> out;
    for (const auto& m : sent) {
      if (m.completion()) out.push_back(*m.completion());
    }
    return out;
  }
  std::vector<std::uint64_t> requests() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : sent) {
      if (m.frame_request()) out.push_back(m.frame_request()->window_id);
    }
    return out;
  }
  std::vector<std::vector<std::uint64_t>> changed;
  std::vector<v1::ClientMessage> sent;
};

class FrameDeliveryTest : public ::testing::Test {
 protected:
  // The default time equals the default end time of frame(), so latency is zero and no wait or gap
  // runs out between passes.
  void deliver(Instant now = Instant{}) {
    ASSERT_TRUE(rt.run(deliver_frames(frames, sizes, canvases, now, target)));
  }

  // One frame whose draws are decoded as the session's jobs would.
  void frame(std::uint64_t id, std::vector<Ref> refs, std::vector<v1::WindowDraw> draws, Instant end = Instant{}) {
    ASSERT_TRUE(frames.begin_frame(id, refs));
    for (v1::WindowDraw& d : draws) {
      d.frame_id = id;
      // The slot is taken before decoding, because slot order decides the order of the draws
      // within a window.
      auto slot = frames.reserve_draw(id, d.window_id, d.encoding == v1::Encoding::Copy);
      ASSERT_TRUE(slot);
      auto decoded = decode_window_draw(d, budget);
      ASSERT_TRUE(decoded) << decoded.error().text();
      frames.add_draw(id, *slot, std::move(*decoded));
    }
    frames.end_frame(id, static_cast<std::uint32_t>(draws.size()), end);
  }

  static v1::WindowDraw fill(std::uint64_t window, std::uint32_t pixel, std::uint32_t w = 4, std::uint32_t h = 2) {
    v1::WindowDraw d;
    d.window_id = window;
    d.width = w;
    d.height = h;
    d.encoding = v1::Encoding::Fill;
    d.fill_pixel = pixel;
    return d;
  }

  base::testing::TestRuntime rt;
  FrameTable frames;
  SharedWindowSizes sizes;
  CanvasMap canvases;
  FakeTarget target;
  std::shared_ptr<DecodeBudget> budget = DecodeBudget::create();
};

TEST_F(FrameDeliveryTest, OneFrameFromStartToCanvas) {
  sizes.sizes.record(5, 1, 4, 2);
  // A reference reads window, reference frame, resize counter. A window that has shown nothing
  // counts as showing frame 0, so a reference to 0 holds at once.
  frame(1, {{5, 0, 1}}, {fill(5, 0xFF0000FF)});
  deliver();
  std::vector<std::uint8_t> red;
  for (int i = 0; i < 8; ++i) red.insert(red.end(), {0xFF, 0x00, 0x00, 0xFF});
  EXPECT_EQ(canvases.canvas_for_window(5)->lock()->pixels, red);
  EXPECT_EQ(target.changed, (std::vector<std::vector<std::uint64_t>>{{5}}));
  ASSERT_EQ(target.sent.size(), 1u);
  ASSERT_TRUE(target.sent[0].completion());
  EXPECT_EQ(target.sent[0].completion()->completed_through, 1u);
  EXPECT_EQ(target.sent[0].completion()->completed_count, 1u);
  EXPECT_EQ(budget->in_use(), 0u);
  // A further pass that finishes nothing sends nothing.
  deliver();
  EXPECT_EQ(target.sent.size(), 1u);
  EXPECT_EQ(target.changed.size(), 1u);
}

TEST_F(FrameDeliveryTest, TwoFramesOnOneWindowWriteInOrderAndReportItOnce) {
  sizes.sizes.record(7, 1, 4, 2);
  sizes.sizes.record(8, 1, 4, 2);
  frame(1, {{7, 0, 1}}, {fill(7, 0x11111111)});
  // Frame 2 builds on frame 1 in window 7, which works within one pass because frames are taken in
  // ascending id. Its second fill covers only 2 x 1 pixels.
  frame(2, {{7, 1, 1}, {8, 0, 1}}, {fill(8, 0x33333333), fill(7, 0x22222222, 2, 1)});
  deliver();
  EXPECT_EQ(target.changed, (std::vector<std::vector<std::uint64_t>>{{7, 8}}));
  auto c = canvases.canvas_for_window(7)->lock();
  EXPECT_EQ(c->pixels[0], 0x22);
  // Row 1, column 0 is byte (1 * 4 + 0) * 4 = 16, below the 2 x 1 fill, so frame 1's value must
  // survive.
  EXPECT_EQ(c->pixels[(1 * 4 + 0) * 4], 0x11);
}

TEST_F(FrameDeliveryTest, AWindowWithoutASizeIsSkippedButTheFrameCounts) {
  frame(1, {{9, 0, 4}}, {fill(9, 0xFFFFFFFF)});
  sizes.sizes.destroy(9);  // satisfied, and still no size
  deliver();
  EXPECT_TRUE(target.changed.empty());
  EXPECT_EQ(canvases.canvas_for_window(9), nullptr);
  ASSERT_EQ(target.completions().size(), 1u);
  EXPECT_EQ(target.completions()[0].completed_through, 1u);
}

// A window closed and opened again under its id: the new window's first
// frame can overtake its record and be dropped with the destroyed window's
// draws; the record then asks for a fresh frame, which reaches the canvas.
TEST_F(FrameDeliveryTest, AReopenedWindowWhoseFrameOvertookItsRecordAsksAgain) {
  sizes.sizes.record(9, 1, 4, 2);
  frames.window_recorded(9, Instant{});
  frame(1, {{9, 0, 1}}, {fill(9, 0x11111111)});
  deliver();
  EXPECT_TRUE(target.requests().empty());
  sizes.sizes.destroy(9);
  frames.forget_window(9);
  canvases.remove_canvas(9);

  // The window still counts as destroyed, so the frame is presented without a canvas and the table
  // marks window 9 as drawn while destroyed.
  frame(2, {{9, 0, 1}}, {fill(9, 0x22222222)});
  deliver();
  EXPECT_EQ(canvases.canvas_for_window(9), nullptr);
  sizes.sizes.record(9, 1, 4, 2);
  EXPECT_FALSE(sizes.sizes.is_destroyed(9));
  // The new record has lifted the destroyed state; this call uses up the mark and queues a request
  // that is due at once, hence a deadline equal to the current time.
  frames.window_recorded(9, Instant{});
  EXPECT_EQ(frames.next_deadline(), Instant{});
  deliver();
  EXPECT_EQ(target.requests(), (std::vector<std::uint64_t>{9}));

  frame(3, {{9, 0, 1}}, {fill(9, 0x33333333)});
  deliver();
  ASSERT_NE(canvases.canvas_for_window(9), nullptr);
  EXPECT_EQ(canvases.canvas_for_window(9)->lock()->pixels[0], 0x33);
  // Records of a window whose draws were never dropped ask for nothing.
  sizes.sizes.record(9, 2, 8, 2);
  frames.window_recorded(9, Instant{});
  deliver();
  EXPECT_EQ(target.requests(), (std::vector<std::uint64_t>{9}));
  // Destroyed again, it is remembered as destroyed once more.
  sizes.sizes.destroy(9);
  EXPECT_TRUE(sizes.sizes.is_destroyed(9));
}

TEST_F(FrameDeliveryTest, GivenUpFramesAskForFreshFrames) {
  sizes.sizes.record(5, 1, 4, 2);
  ASSERT_TRUE(frames.begin_frame(1, std::vector<Ref>{{5, 0, 1}}));
  // Giving a frame up also finishes its id, so the same pass both asks for window 5 and reports
  // the frame.
  frames.fail_frame(1);
  deliver();
  EXPECT_EQ(target.requests(), (std::vector<std::uint64_t>{5}));
  ASSERT_EQ(target.completions().size(), 1u);
  // The request goes before the report.
  EXPECT_TRUE(target.sent[0].frame_request());
}

// A window whose frames keep failing is asked again only after a growing
// gap, which a pass at the frame timer's deadline sends; a frame that shows
// starts the gaps over.
TEST_F(FrameDeliveryTest, FramesThatKeepFailingAreAskedForAgainAfterGrowingGaps) {
  using std::chrono::milliseconds;
  sizes.sizes.record(5, 1, 4, 2);
  const Instant t0{};
  std::uint64_t id = 0;
  // Each failure needs a new id, because a finished one cannot begin again.
  auto fails = [&](Instant at) {
    ASSERT_TRUE(frames.begin_frame(++id, std::vector<Ref>{{5, 0, 1}}));
    frames.fail_frame(id);
    deliver(at);
  };
  fails(t0);
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(frames.next_deadline(), std::nullopt);
  // The first gap of 100 ms runs from the request sent at t0, not from this failure at 10 ms, so
  // the next is due at 100 ms.
  fails(t0 + milliseconds(10));
  EXPECT_EQ(target.requests().size(), 1u) << "asked again at once";
  EXPECT_EQ(frames.next_deadline(), t0 + milliseconds(100));
  deliver(t0 + milliseconds(100));
  EXPECT_EQ(target.requests().size(), 2u);
  // The gap is now 200 ms from the request at 100 ms: 299 is too early and 300 is due.
  fails(t0 + milliseconds(150));
  deliver(t0 + milliseconds(299));
  EXPECT_EQ(target.requests().size(), 2u);
  deliver(t0 + milliseconds(300));
  EXPECT_EQ(target.requests().size(), 3u);

  ++id;
  frame(id, {{5, 0, 1}}, {fill(5, 0xFF0000FF)}, t0 + milliseconds(400));
  deliver(t0 + milliseconds(400));
  fails(t0 + milliseconds(410));
  // Round brackets make four copies of 5. The fourth request goes out at 410 ms, only 110 ms after
  // the third, because the frame shown at 400 ms ended the gaps.
  EXPECT_EQ(target.requests(), (std::vector<std::uint64_t>(4, 5)));
}

TEST_F(FrameDeliveryTest, ReportsListTheSmallest64AndSaturateLatency) {
  sizes.sizes.record(5, 1, 4, 2);
  ASSERT_TRUE(frames.begin_frame(2, std::vector<Ref>{{5, 0, 1}}));
  // No draws and an announced count of 0 agree, so these frames are complete. Frame 1 never
  // begins, which holds the completed mark at 0.
  frame(3, {{5, 0, 1}}, {});
  frame(4, {{5, 0, 1}}, {});
  deliver();
  ASSERT_EQ(target.completions().size(), 1u);
  EXPECT_EQ(target.completions()[0].completed_through, 0u);
  EXPECT_EQ(target.completions()[0].completed_ids, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(target.completions()[0].queue_depth, 1u);

  for (std::uint64_t id = 5; id < 75; ++id) frames.remove_frame(id);
  Instant end{};
  frame(80, {{5, 0, 1}}, {}, end);
  deliver(end + std::chrono::seconds(5000));
  auto last = target.completions().back();
  ASSERT_EQ(last.completed_ids.size(), 64u);
  // Frame 2, unfinished, became obsolete once window 5 showed frame 80.
  EXPECT_EQ(last.completed_ids.front(), 2u);
  // Finished above the mark are 2 to 74 and 80, 74 ids in all; the smallest 64 end at 65.
  EXPECT_EQ(last.completed_ids.back(), 65u);
  // 5000 s is 5,000,000,000 us, more than 32 bits hold, so the largest value is sent.
  EXPECT_EQ(last.latency_us, 4294967295u);
}

// A Window of 65535 x 65535 fails that window's canvas, not the process,
// and nothing of 16 GiB is allocated.
TEST_F(FrameDeliveryTest, AHugeWindowGetsNoCanvas) {
  sizes.sizes.record(5, 1, 65535, 65535);
  sizes.sizes.record(6, 1, 4, 2);
  // Both windows share a frame, so the refused canvas of window 5 must neither stop window 6 nor
  // keep the frame from being reported.
  frame(1, {{5, 0, 1}, {6, 0, 1}}, {fill(5, 0xFF0000FF), fill(6, 0xFF0000FF)});
  deliver();
  EXPECT_EQ(canvases.canvas_for_window(5), nullptr);
  EXPECT_EQ(target.changed, (std::vector<std::vector<std::uint64_t>>{{6}}));
  EXPECT_EQ(canvases.bytes_in_use(), 4u * 2u * 4u);
  EXPECT_EQ(target.completions().size(), 1u);
}

}  // namespace
}  // namespace desktop::session
