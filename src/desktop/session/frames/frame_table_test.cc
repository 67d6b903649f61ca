/*
 * Drives the frame table and the window sizes directly, without canvases or messages. Tests begin
 * frames, reserve and fill slots and end them, then run passes at a time given by hand and check
 * what is shown, what waits and which windows are asked for. Finished ids, held requests and the
 * frame each window shows stay in the table between passes, so the order of steps within a test
 * matters.
 */
#include "desktop/session/frames/frame_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace desktop::session {
namespace {

using Ref = FrameTable::FrameReference;
using std::chrono::milliseconds;

const Instant t0{};

decoded::Fill red() { return decoded::Fill{.x = 0, .y = 0, .width = 1, .height = 1, .pixel = {255, 0, 0, 255}}; }

std::vector<std::uint64_t> sorted(const std::unordered_set<std::uint64_t>& s) {
  std::vector<std::uint64_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::uint64_t> ids(const Presentation& p) {
  std::vector<std::uint64_t> v;
  for (const auto& f : p.frames) v.push_back(f.frame_id);
  return v;
}

class FrameTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows 5, 6 and 7 have a size for counter 1 only, so a reference to another counter has
    // none unless a test records it.
    for (std::uint64_t w : {5, 6, 7}) sizes.record(w, 1, 4, 2);
  }

  // A frame with one decoded fill per referenced window, ended at `at`.
  void full_frame(std::uint64_t id, std::vector<Ref> refs, Instant at = t0) {
    ASSERT_TRUE(table.begin_frame(id, refs));
    for (const Ref& r : refs) {
      auto slot = table.reserve_draw(id, r.window_id, false);
      ASSERT_TRUE(slot);
      table.add_draw(id, *slot, red());
    }
    table.end_frame(id, static_cast<std::uint32_t>(refs.size()), at);
  }

  FrameTable table;
  WindowSizes sizes;
};

TEST_F(FrameTableTest, BeginRefusals) {
  EXPECT_FALSE(table.begin_frame(0, {}));
  // Removing ids that never began still finishes them, so 5 lies at or below the completed mark.
  for (std::uint64_t id = 1; id <= 5; ++id) table.remove_frame(id);
  EXPECT_FALSE(table.begin_frame(5, {}));
  EXPECT_TRUE(table.begin_frame(6, std::vector<Ref>{{5, 0, 1}}));
  // 7 is finished above the gap left by 6, which is still open, and is refused just the same.
  table.remove_frame(7);
  EXPECT_FALSE(table.begin_frame(7, {}));
  EXPECT_FALSE(table.begin_frame(6, {}));
  EXPECT_FALSE(table.begin_frame(8, std::vector<Ref>{{0, 0, 1}}));
  EXPECT_FALSE(table.begin_frame(8, std::vector<Ref>{{5, 0, 1}, {5, 0, 2}}));
  std::vector<Ref> many;
  for (std::uint64_t w = 1; w <= FrameTable::kMaxReferences + 1; ++w) many.push_back({w, 0, 1});
  EXPECT_FALSE(table.begin_frame(8, many));
  many.pop_back();
  // The same id begins after three refusals, which shows that they left nothing behind; 1024
  // references are the most allowed.
  EXPECT_TRUE(table.begin_frame(8, many));
}

// The road of one frame: Window{5, 4x2}, FrameStart{1, [{5, 0, 1}]}, a fill,
// FrameEnd{1, 1}.
TEST_F(FrameTableTest, AnEndedFrameIsPresented) {
  full_frame(1, {{5, 0, 1}}, t0);
  Presentation p = table.present_frames(t0 + milliseconds(3), sizes);
  ASSERT_EQ(ids(p), (std::vector<std::uint64_t>{1}));
  ASSERT_EQ(p.frames[0].updates.size(), 1u);
  EXPECT_EQ(p.frames[0].updates[0].window_id, 5u);
  EXPECT_EQ(p.frames[0].updates[0].resize_counter, 1u);
  EXPECT_EQ(p.frames[0].latency, milliseconds(3));
  EXPECT_TRUE(p.needs_fresh_frame.empty());
  EXPECT_EQ(table.completed_through(), 1u);
  EXPECT_EQ(table.presented(5), 1u);
  auto report = table.take_completion();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->completed_through, 1u);
  EXPECT_EQ(report->latency_us, 3000u);
  EXPECT_FALSE(table.take_completion());
}

TEST_F(FrameTableTest, DrawRefusalsAndMismatchedEndsFailTheFrame) {
  ASSERT_TRUE(table.begin_frame(1, std::vector<Ref>{{5, 0, 1}, {6, 0, 1}}));
  ASSERT_TRUE(table.reserve_draw(1, 5, false));
  ASSERT_TRUE(table.reserve_draw(1, 6, false));
  // Three draws announced against two slots taken: the frame fails and its end becomes 2, what it
  // really holds.
  table.end_frame(1, 3, t0);
  EXPECT_TRUE(table.frame(1)->failed);
  EXPECT_EQ(table.frame(1)->end, 2u);
  Presentation p = table.present_frames(t0, sizes);
  EXPECT_TRUE(p.frames.empty());
  EXPECT_EQ(sorted(p.needs_fresh_frame), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(table.frame(1), nullptr);
  EXPECT_EQ(table.completed_through(), 1u);

  // A window the frame does not name; a frame never started.
  ASSERT_TRUE(table.begin_frame(2, std::vector<Ref>{{5, 0, 1}}));
  EXPECT_FALSE(table.reserve_draw(2, 7, false));
  EXPECT_FALSE(table.reserve_draw(99, 5, false));

  // The 4097th draw.
  ASSERT_TRUE(table.begin_frame(3, std::vector<Ref>{{5, 0, 1}}));
  for (std::size_t i = 0; i < FrameTable::kMaxDrawsPerFrame; ++i) ASSERT_EQ(table.reserve_draw(3, 5, false), i);
  EXPECT_FALSE(table.reserve_draw(3, 5, false));
  table.fail_frame(3);
  EXPECT_EQ(table.frame(3)->end, 4096u);
  EXPECT_TRUE(table.frame(3)->failed);
}

TEST_F(FrameTableTest, CompletionWaitsForTheGap) {
  full_frame(2, {{5, 0, 1}});
  full_frame(3, {{6, 0, 1}});
  // Frame 1 shares no window with 2 and 3, so it delays only the completed mark, not their
  // showing.
  ASSERT_TRUE(table.begin_frame(1, std::vector<Ref>{{7, 0, 1}}));
  Presentation p = table.present_frames(t0, sizes);
  EXPECT_EQ(ids(p), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(table.completed_through(), 0u);
  EXPECT_EQ(table.ended(), (std::set<std::uint64_t>{2, 3}));
  auto report = table.take_completion();
  EXPECT_EQ(report->completed_through, 0u);
  EXPECT_EQ(report->completed_ids, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(report->queue_depth, 1u);

  auto slot = table.reserve_draw(1, 7, false);
  table.add_draw(1, *slot, red());
  table.end_frame(1, 1, t0);
  EXPECT_EQ(ids(table.present_frames(t0, sizes)), (std::vector<std::uint64_t>{1}));
  // Finishing 1 closes the gap, and the mark runs over 2 and 3 at once, emptying the list.
  EXPECT_EQ(table.completed_through(), 3u);
  EXPECT_TRUE(table.ended().empty());
  EXPECT_EQ(table.completed_count(), 3u);
}

TEST_F(FrameTableTest, AFrameWaitsForItsReferenceUpToASecond) {
  ASSERT_TRUE(table.begin_frame(1, std::vector<Ref>{{5, 0, 1}}));
  // Needs frame 1 on window 5, which is still open, so the frame waits instead of being given up.
  full_frame(2, {{5, 1, 1}});
  EXPECT_TRUE(ids(table.present_frames(t0, sizes)).empty());
  EXPECT_EQ(table.next_deadline(), t0 + std::chrono::seconds(1));
  // Frame 1 arrives in time: both are presented in one pass.
  auto slot = table.reserve_draw(1, 5, false);
  table.add_draw(1, *slot, red());
  table.end_frame(1, 1, t0);
  // One millisecond before the wait runs out. Frame 1 is looked at first, so frame 2 finds its
  // reference met in the same pass.
  EXPECT_EQ(ids(table.present_frames(t0 + milliseconds(999), sizes)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(table.next_deadline(), std::nullopt);

  // Frame 3 never shows up: frame 4 is given up after a second.
  ASSERT_TRUE(table.begin_frame(3, std::vector<Ref>{{6, 0, 1}}));
  full_frame(4, {{5, 3, 1}});
  EXPECT_TRUE(table.present_frames(t0, sizes).frames.empty());
  // Exactly one second counts as too late. Only window 5 is asked for, since frame 3 is merely
  // unfinished and stays.
  Presentation late = table.present_frames(t0 + std::chrono::seconds(1), sizes);
  EXPECT_TRUE(late.frames.empty());
  EXPECT_EQ(sorted(late.needs_fresh_frame), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(table.frame(4), nullptr);
}

TEST_F(FrameTableTest, ACopyMakesTheReferenceExact) {
  full_frame(3, {{7, 0, 1}});
  table.present_frames(t0, sizes);
  ASSERT_TRUE(table.begin_frame(4, std::vector<Ref>{{7, 3, 1}}));
  ASSERT_TRUE(table.begin_frame(6, std::vector<Ref>{{7, 4, 1}}));
  // true marks a copy, so window 7 must show exactly 4 for frame 6; a fill would accept 5 as well.
  auto slot = table.reserve_draw(6, 7, true);
  table.add_draw(6, *slot, decoded::Copy{.x = 0, .y = 0, .width = 1, .height = 1, .source_x = 1, .source_y = 0});
  table.end_frame(6, 1, t0);
  EXPECT_TRUE(table.present_frames(t0, sizes).frames.empty());
  EXPECT_NE(table.frame(6), nullptr);  // waits: 7 shows 3, 4 is unfinished
  full_frame(5, {{7, 0, 1}});
  // Frame 4 is looked at while 7 still shows 3, so it stays; then 5 is shown, and frame 6 finds 7
  // past its reference.
  Presentation p = table.present_frames(t0, sizes);
  EXPECT_EQ(ids(p), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(table.frame(6), nullptr);  // 7 shows 5: never exactly 4 again
  EXPECT_EQ(sorted(p.needs_fresh_frame), (std::vector<std::uint64_t>{7}));
  // Frame 4, unfinished, is obsolete at the next pass and asks for nothing.
  EXPECT_NE(table.frame(4), nullptr);
  EXPECT_TRUE(table.present_frames(t0, sizes).needs_fresh_frame.empty());
  EXPECT_EQ(table.frame(4), nullptr);
}

TEST_F(FrameTableTest, SizesDestroyedWindowsAndStaleFrames) {
  // A destroyed window's reference is satisfied.
  sizes.destroy(6);
  // Frame 99 does not exist, yet the reference to it does not hold frame 1 up, as window 6 is
  // gone.
  full_frame(1, {{5, 0, 1}, {6, 99, 1}});
  EXPECT_EQ(ids(table.present_frames(t0, sizes)), (std::vector<std::uint64_t>{1}));

  // No size for the counter: waits, unless a newer counter is known.
  full_frame(2, {{7, 0, 2}});
  EXPECT_TRUE(table.present_frames(t0, sizes).frames.empty());
  EXPECT_NE(table.frame(2), nullptr);
  // Counter 3 is newer than the wanted 2, so the size for 2 is no longer waited for.
  sizes.record(7, 3, 8, 8);
  Presentation broken = table.present_frames(t0, sizes);
  EXPECT_EQ(table.frame(2), nullptr);
  EXPECT_EQ(sorted(broken.needs_fresh_frame), (std::vector<std::uint64_t>{7}));

  // A window that shows frame 9 makes a complete frame 8 stale.
  full_frame(9, {{5, 0, 1}});
  table.present_frames(t0, sizes);
  // Window 5 shows 9, so 8 is too old there, and the update it had for window 7 is lost with it;
  // only 7 needs asking for.
  full_frame(8, {{5, 0, 1}, {7, 0, 3}});
  // Window 7 was just asked for: its next request waits out the first gap.
  EXPECT_TRUE(table.present_frames(t0, sizes).needs_fresh_frame.empty());
  EXPECT_EQ(table.next_deadline(), t0 + FreshFramePacer::kFirstGap);
  Presentation stale = table.present_frames(t0 + FreshFramePacer::kFirstGap, sizes);
  EXPECT_TRUE(stale.frames.empty());
  EXPECT_EQ(sorted(stale.needs_fresh_frame), (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(table.ended().contains(8));
}

// Frames that never end cannot pile up: the oldest is given up.
TEST_F(FrameTableTest, FramesInProgressAreCapped) {
  for (std::uint64_t id = 1; id <= FrameTable::kMaxFramesInProgress + 3; ++id) {
    // A window of its own for each frame, so the requests show which frames were given up: 131
    // begun, 128 kept, 1 to 3 dropped.
    ASSERT_TRUE(table.begin_frame(id, std::vector<Ref>{{1000 + id, 0, 1}}));
  }
  EXPECT_EQ(table.frames_in_progress(), FrameTable::kMaxFramesInProgress);
  EXPECT_EQ(table.frame(3), nullptr);
  EXPECT_NE(table.frame(4), nullptr);
  EXPECT_EQ(table.completed_through(), 3u);
  Presentation p = table.present_frames(t0, sizes);
  EXPECT_EQ(sorted(p.needs_fresh_frame), (std::vector<std::uint64_t>{1001, 1002, 1003}));
  EXPECT_TRUE(table.present_frames(t0, sizes).needs_fresh_frame.empty());
}

TEST(WindowSizesTest, RecordsPerWindowAndCaps) {
  WindowSizes sizes;
  // The width equals the counter, so a size tells which record it came from.
  for (std::uint64_t c = 1; c <= 17; ++c) sizes.record(1, c, static_cast<std::uint32_t>(c), 1);
  EXPECT_EQ(sizes.window_size_for(1, 1), std::nullopt);  // the oldest of 17 dropped
  EXPECT_EQ(sizes.window_size_for(1, 2), (WindowSize{2, 1}));
  // Recording a counter already held replaces its size; the latest counter stays 17, the highest
  // one and not the last written.
  sizes.record(1, 2, 20, 20);
  EXPECT_EQ(sizes.window_size_for(1, 2), (WindowSize{20, 20}));
  EXPECT_EQ(sizes.latest_resize_counter(1), 17u);
  EXPECT_EQ(sizes.latest_resize_counter(2), 0u);
  sizes.destroy(1);
  EXPECT_TRUE(sizes.is_destroyed(1));
  EXPECT_EQ(sizes.window_size_for(1, 17), std::nullopt);

  // Window 1 is destroyed and takes no place here, so exactly kMaxWindows fit. After that a new
  // window is refused, while a known one still takes records.
  for (std::uint64_t w = 10; w < 10 + WindowSizes::kMaxWindows; ++w) ASSERT_TRUE(sizes.record(w, 0, 1, 1));
  EXPECT_FALSE(sizes.record(5, 0, 1, 1));
  EXPECT_TRUE(sizes.record(10, 1, 2, 2));
  // As many newer destroyed ids as are remembered push out window 1, the oldest, and 100000
  // remains.
  for (std::uint64_t w = 100000; w < 100000 + WindowSizes::kMaxDestroyed; ++w) sizes.destroy(w);
  EXPECT_FALSE(sizes.is_destroyed(1));
  EXPECT_TRUE(sizes.is_destroyed(100000));
}

}  // namespace
}  // namespace desktop::session
