/*
 * Drives the pacer with hand-made instants, so no test sleeps. A want only marks a window;
 * take_due hands it out once and sets its next due time from the number of requests so far.
 * presented and forget both drop that state, after which the window is due at once again.
 */
#include "desktop/session/frames/fresh_frame_pacer.h"

#include <gtest/gtest.h>

namespace desktop::session {
namespace {

using namespace std::chrono_literals;
using Instant = FreshFramePacer::Instant;

TEST(FreshFramePacer, GapsDoubleFromATenthOfASecondToTen) {
  // The seventh gap is 100 ms * 64 = 6400 ms; the eighth would be 12.8 s and is cut to 10 s.
  const std::pair<std::uint32_t, base::Clock::duration> table[] = {
      {1, 100ms}, {2, 200ms}, {3, 400ms}, {7, 6400ms}, {8, 10s}, {9, 10s}, {UINT32_MAX, 10s}};
  for (auto [requests, gap] : table) EXPECT_EQ(FreshFramePacer::gap_after(requests), gap) << requests;
}

TEST(FreshFramePacer, WindowsArePacedApartAndStartOverWhenShownOrGone) {
  FreshFramePacer pacer;
  const Instant t0{};
  pacer.want(7, t0);
  pacer.want(3, t0);
  EXPECT_EQ(pacer.take_due(t0), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(pacer.next_due(), std::nullopt) << "nothing waits";

  pacer.want(7, t0 + 1ms);
  pacer.want(3, t0 + 1ms);
  // Both windows were sent at t0, so they are due at t0 + 100 ms; a want before then marks them
  // without moving that time.
  EXPECT_TRUE(pacer.take_due(t0 + 99ms).empty());
  EXPECT_EQ(pacer.next_due(), t0 + 100ms);
  pacer.presented(3);
  pacer.want(3, t0 + 99ms);
  EXPECT_EQ(pacer.take_due(t0 + 99ms), (std::vector<std::uint64_t>{3})) << "a shown frame starts over";
  EXPECT_EQ(pacer.take_due(t0 + 100ms), (std::vector<std::uint64_t>{7}));

  pacer.want(7, t0 + 101ms);
  pacer.forget(7);
  EXPECT_EQ(pacer.next_due(), std::nullopt);
  pacer.want(7, t0 + 101ms);
  EXPECT_EQ(pacer.take_due(t0 + 101ms), (std::vector<std::uint64_t>{7}));
}

TEST(FreshFramePacer, KeepsAtMostItsLimitOfWindows) {
  FreshFramePacer pacer;
  const Instant t0{};
  for (std::uint64_t w = 1; w <= FreshFramePacer::kMaxWindows; ++w) pacer.want(w, t0);
  pacer.want(FreshFramePacer::kMaxWindows + 1, t0);
  EXPECT_EQ(pacer.take_due(t0).size(), FreshFramePacer::kMaxWindows);
  // All of them back off now: still no room for another one.
  pacer.want(FreshFramePacer::kMaxWindows + 1, t0);
  EXPECT_TRUE(pacer.take_due(t0).empty());
  // Once their gaps have passed, idle ones make room.
  pacer.want(FreshFramePacer::kMaxWindows + 1, t0 + 100ms);
  // The old windows are due by now and none is wanted, so the want above erased them all and the
  // new one is due at once.
  EXPECT_EQ(pacer.take_due(t0 + 100ms), (std::vector<std::uint64_t>{FreshFramePacer::kMaxWindows + 1}));
}

}  // namespace
}  // namespace desktop::session
