/*
 * Pins the bytes of the hello, the order and limits of the draw checks, and the bookkeeping of
 * finished frames. The draw tests feed built draws to check_window_draw and compare exact error
 * texts, so rewording a message breaks them. The tracker tests drive a new CompletionTracker each
 * through complete and cancel, then read the outcome from take_report. Since taking a report
 * clears what is pending, the order of calls within a test matters.
 */
#include "norla/proto/draw/draw_helpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

namespace norla::proto::draw {
namespace {

using std::chrono::nanoseconds;

std::vector<std::uint8_t> bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

// The encodings appear in the bytes in list order, so reordering them in the hello fails here.
TEST(DrawHelpersTest, HelloIsPackedAndHasNoCodecs) {
  EXPECT_EQ(bytes_of(draw_client_hello().encode()),
            (std::vector<std::uint8_t>{0x0a, 0x06, 0x0a, 0x04, 0x06, 0x04, 0x05, 0x01}));
}

// Takes the encoding as a signed number so that a case can pass values such as -1 or 99. The data
// is all zeros because only its length is checked.
v1::WindowDraw draw_of(std::uint32_t w, std::uint32_t h, std::int32_t encoding, std::size_t data_len) {
  v1::WindowDraw d;
  d.width = w;
  d.height = h;
  d.encoding = static_cast<v1::Encoding>(encoding);
  d.data = base::Bytes::from_vector(std::vector<std::uint8_t>(data_len, 0));
  return d;
}

TEST(DrawHelpersTest, CheckWindowDraw) {
  struct Case {
    v1::WindowDraw draw;
    std::string error;  // empty: accepted
  };
  const std::string kEmpty = "the draw is empty or too large";
  const std::string kNotAsked = "an encoding this participant did not ask for";
  const std::string kUnknown = "unknown encoding";
  const std::string kRaw = "raw data of the wrong length";
  // The rows sit on both sides of each limit: 16384 passes and 16385 does not, and a raw 2×2 draw
  // needs 2 * 2 * 4 = 16 bytes, so 15 and 17 fail. Read as unsigned, -1 is 4294967295 and thus
  // unknown.
  const Case cases[] = {
      {draw_of(16384, 1, 4, 1), ""},
      {draw_of(16385, 1, 4, 1), kEmpty},
      {draw_of(1, 0, 4, 1), kEmpty},
      {draw_of(0, 0, 99, 0), kEmpty},  // the size is checked first
      {draw_of(4, 4, 2, 0), ""},
      {draw_of(4, 4, 3, 0), ""},
      {draw_of(4, 4, 0, 0), kNotAsked},
      {draw_of(4, 4, 7, 0), kNotAsked},
      {draw_of(4, 4, 8, 0), kUnknown},
      {draw_of(4, 4, -1, 0), kUnknown},
      {draw_of(2, 2, 1, 16), ""},
      {draw_of(2, 2, 1, 15), kRaw},
      {draw_of(2, 2, 1, 17), kRaw},
  };
  for (const auto& c : cases) {
    auto r = check_window_draw(c.draw);
    EXPECT_EQ(r.has_value() ? "" : r.error(), c.error)
        << c.draw.width << "x" << c.draw.height << " enc " << static_cast<int>(c.draw.encoding);
  }
}

TEST(DrawHelpersTest, ExpectedSizeUsesScaledSizeOnlyWhenBothSidesAreSet) {
  auto d = draw_of(10, 20, 4, 1);
  EXPECT_EQ(check_window_draw(d).value(), (PictureSize{10, 20}));
  d.scaled_size = marquen::norla::virtualdesktop::v1::Size{.width = 5, .height = 0};
  EXPECT_EQ(check_window_draw(d).value(), (PictureSize{10, 20}));
  d.scaled_size = marquen::norla::virtualdesktop::v1::Size{.width = 5, .height = 8};
  EXPECT_EQ(check_window_draw(d).value(), (PictureSize{5, 8}));

  EXPECT_TRUE(check_decoded_size({5, 8}, {5, 8}).has_value());
  auto bad = check_decoded_size({4, 8}, {5, 8});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "an image of 4\u00d78 for 5\u00d78");
}

TEST(DrawHelpersTest, FillPixelIsRedGreenBlueAlpha) {
  EXPECT_EQ(fill_rgba(0xFF0000FF), (std::array<std::uint8_t, 4>{0xFF, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(fill_rgba(0x12345678), (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
}

TEST(DrawHelpersTest, CompletionAdvancesOverContiguousFrames) {
  CompletionTracker t;
  EXPECT_FALSE(t.may_begin(0));
  EXPECT_EQ(t.take_report(0), std::nullopt);
  t.complete(1, nanoseconds(5'000));
  t.complete(2, nanoseconds(1'500'000'999));
  t.complete(4, nanoseconds(2'000'000'000));
  // Frames 1 and 2 form the run, while 4 waits in the set because 3 is absent.
  auto r = t.take_report(3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completed_through, 2u);
  EXPECT_EQ(r->completed_ids, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(r->completed_count, 3u);
  EXPECT_EQ(r->latency_us, 2'000'000u);  // frame 4 is the highest
  EXPECT_EQ(r->queue_depth, 3u);
  EXPECT_FALSE(t.may_begin(2));
  EXPECT_FALSE(t.may_begin(4));
  EXPECT_TRUE(t.may_begin(3));

  // Cancelling frame 3 completes it with no latency: fields 2, 3 and 5 vanish.
  const std::uint64_t cancelled[] = {0, 3, 4};
  // Id 0 is refused and 4 is already complete, so only 3 counts and the total goes from 3 to 4.
  // Closing the gap carries the run over 4 as well.
  t.cancel(cancelled);
  r = t.take_report(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->completed_through, 4u);
  EXPECT_TRUE(r->completed_ids.empty());
  EXPECT_EQ(r->completed_count, 4u);
  EXPECT_EQ(r->latency_us, 0u);
  EXPECT_EQ(bytes_of(r->encode()), (std::vector<std::uint8_t>{0x08, 0x04, 0x20, 0x04}));
  EXPECT_EQ(t.take_report(0), std::nullopt);
}

TEST(DrawHelpersTest, ReportSaturatesAtThirtyTwoBits) {
  CompletionTracker t;
  t.complete(1, std::chrono::hours(2));  // 7.2e9 microseconds
  // 2^32 is the smallest depth that no longer fits, and it comes out as 2^32 - 1.
  auto r = t.take_report(std::uint64_t{1} << 32);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->queue_depth, 4294967295u);
  EXPECT_EQ(r->latency_us, 4294967295u);
}

TEST(DrawHelpersTest, CancelledIdsAboveAGapAreBounded) {
  CompletionTracker t;
  std::vector<std::uint64_t> ids(CompletionTracker::kMaxCompletedAbove + 10);
  // The ids run from 2 to 65547 with frame 1 left out, so none can join the run. The set fills up
  // at 65537 and the last ten are refused.
  std::iota(ids.begin(), ids.end(), 2);
  t.cancel(ids);
  auto r = t.take_report(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(t.completed_above().size(), CompletionTracker::kMaxCompletedAbove);
  // The report names the 64 smallest.
  std::vector<std::uint64_t> smallest(64);
  std::iota(smallest.begin(), smallest.end(), 2);
  EXPECT_EQ(r->completed_ids, smallest);
  // The frame that closes the gap is still taken.
  t.complete(1, nanoseconds(0));
  EXPECT_EQ(t.take_report(0)->completed_through, CompletionTracker::kMaxCompletedAbove + 1);
}

// Ids near 2^64 take ten bytes each: 65536 of them listed would be 640 KiB,
// past the draw channel's 256 KiB, after which no report would go out.
TEST(DrawHelpersTest, AReportWithHugeIdsStaysSmall) {
  CompletionTracker t;
  std::vector<std::uint64_t> ids(CompletionTracker::kMaxCompletedAbove);
  // The ids end at the largest 64-bit value minus one, so the sequence does not wrap.
  std::iota(ids.begin(), ids.end(), std::numeric_limits<std::uint64_t>::max() - ids.size());
  t.cancel(ids);
  auto r = t.take_report(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(r);
  v1::ClientMessage message;
  message.set_completion(*r);
  // 64 ids of ten bytes make 640 bytes, which leaves room under 1024 for the other fields.
  EXPECT_LT(message.encoded_len(), 1024u);
  EXPECT_EQ(r->completed_ids.front(), ids.front());
}

}  // namespace
}  // namespace norla::proto::draw
