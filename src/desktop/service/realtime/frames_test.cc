/*
 * Checks the exact text of the client's frames and the limits of the two waits. Frames are
 * compared as whole strings, so key order, spacing and quoted ids all count. The renewal test
 * takes its time from the test runtime's clock and builds each expiry relative to it.
 */
#include "desktop/service/realtime/frames.h"

#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"

namespace desktop_service::realtime {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeFrames, CompactWithSortedKeysAndStringIds) {
  EXPECT_EQ(authenticate_frame("0b4b7a1e-6c39-4c2e-9a51-1f0d1f7a3c55", 1, "T"),
            R"({"client_id":"0b4b7a1e-6c39-4c2e-9a51-1f0d1f7a3c55","id":"1","ticket":"T","type":"authenticate"})");
  // The topics "b", "a" stay unsorted: only object keys are ordered, not array elements.
  EXPECT_EQ(subscribe_frame(2, {"b", "a"}), R"({"id":"2","topics":["b","a"],"type":"subscribe"})");
  EXPECT_EQ(subscribe_frame(2, {}), R"({"id":"2","topics":[],"type":"subscribe"})");
  EXPECT_EQ(ping_frame(18446744073709551615u), R"({"id":"18446744073709551615","type":"ping"})");
  EXPECT_EQ(authenticate_frame("c", 3, "a\"b"),
            R"({"client_id":"c","id":"3","ticket":"a\"b","type":"authenticate"})");
}

TEST(RealtimeBackoff, GrowsToThirtySecondsWithinQuarterJitter) {
  struct Row {
    std::uint32_t failures;
    std::chrono::milliseconds low, high;
  };
  // Five failures would give 32 s, which is cut to 30 s and spread over 22.5 to 37.5 s. The row
  // with 4000000000 shows that the exponent is limited before it is converted to int.
  const Row rows[] = {{1, 1500ms, 2500ms},     {2, 3000ms, 5000ms},    {3, 6000ms, 10000ms},
                      {4, 12000ms, 20000ms},   {5, 22500ms, 37500ms},  {6, 22500ms, 37500ms},
                      {4000000000u, 22500ms, 37500ms}};
  for (const Row& r : rows) {
    EXPECT_EQ(backoff_delay(r.failures, 0), r.low) << r.failures;
    EXPECT_EQ(backoff_delay(r.failures, 255), r.high) << r.failures;
    auto mid = backoff_delay(r.failures, 128);
    EXPECT_GT(mid, r.low);
    EXPECT_LT(mid, r.high);
  }
}

TEST(RealtimeRenewal, ThirtySecondsBeforeExpiryButAtLeastOneSecond) {
  base::testing::TestRuntime rt;
  auto& clock = rt.clock();
  const auto wall = std::chrono::floor<std::chrono::seconds>(clock.system_now());
  const std::int64_t now_s = wall.time_since_epoch().count();
  // Adding the clock's fraction of a second to every expiry leaves a whole number of seconds, so
  // an expiry 100 s away gives exactly 70 s.
  const auto nanos_in = clock.system_now() - wall;
  struct Row {
    std::int64_t expires_in_s;
    std::chrono::seconds wait;
  };
  // At 31 s the two rules meet at 1 s; nearer or past expiries stay there.
  const Row rows[] = {{100, 70s}, {31, 1s}, {10, 1s}, {0, 1s}, {-500, 1s}, {3600, 3570s}};
  for (const Row& r : rows) {
    eventbus::v1::RealtimeTicket ticket{
        base::Timestamp{now_s + r.expires_in_s,
                        static_cast<std::uint32_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(nanos_in).count())},
        "T", {}};
    auto wait = ticket_renewal_deadline(ticket, clock) - clock.now();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wait), r.wait)
        << r.expires_in_s;
  }
}

}  // namespace
}  // namespace desktop_service::realtime
