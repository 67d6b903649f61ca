/*
 * Builds the hello, checks draws before and after decoding, and tracks finished frames.
 * check_window_draw yields the size that check_decoded_size compares with the decoded picture. In
 * CompletionTracker, complete and cancel both go through mark, which keeps one number for the
 * unbroken run of finished frames from 1 and a set for those beyond a gap. take_report reads both
 * but clears only the pending highest frame and its latency, so the run, the set and the count
 * carry over between reports.
 */
#include "norla/proto/draw/draw_helpers.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace norla::proto::draw {

namespace {

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate32(std::uint64_t v) {
  return v > kSaturated ? kSaturated : static_cast<std::uint32_t>(v);
}

std::string size_text(PictureSize s) {
  // U+00D7 MULTIPLICATION SIGN between the sides.
  return std::to_string(s.width) + "\u00d7" + std::to_string(s.height);
}

}  // namespace

v1::ClientMessage draw_client_hello() {
  v1::ClientMessage msg;
  msg.set_hello(v1::ClientHello{
      .encodings = {v1::Encoding::Webp, v1::Encoding::Png, v1::Encoding::Jpeg, v1::Encoding::Raw},
      .codecs = {}});
  return msg;
}

base::Result<PictureSize, std::string> check_window_draw(const v1::WindowDraw& draw) {
  if (draw.width == 0 || draw.height == 0 || draw.width > kMaxDrawSide ||
      draw.height > kMaxDrawSide) {
    return base::make_unexpected(std::string("the draw is empty or too large"));
  }
  // Read as unsigned so that every negative number is unknown too.
  auto encoding = static_cast<std::uint32_t>(draw.encoding);
  if (encoding > 7) return base::make_unexpected(std::string("unknown encoding"));
  if (encoding == 0 || encoding == 7) {
    return base::make_unexpected(std::string("an encoding this participant did not ask for"));
  }
  if (draw.encoding == v1::Encoding::Raw) {
    // Both sides are at most 2^14, so the product fits in 64 bits.
    std::uint64_t want = std::uint64_t{draw.width} * draw.height * 4;
    if (draw.data.size() != want) {
      return base::make_unexpected(std::string("raw data of the wrong length"));
    }
  }
  // A scaled size with a zero side counts as unset: 5×0 on a 10×20 draw yields 10×20.
  if (draw.scaled_size && draw.scaled_size->width != 0 && draw.scaled_size->height != 0) {
    return PictureSize{draw.scaled_size->width, draw.scaled_size->height};
  }
  return PictureSize{draw.width, draw.height};
}

base::Result<void, std::string> check_decoded_size(PictureSize decoded, PictureSize expected) {
  if (decoded == expected) return {};
  return base::make_unexpected("an image of " + size_text(decoded) + " for " + size_text(expected));
}

std::array<std::uint8_t, 4> fill_rgba(std::uint32_t fill_pixel) {
  return {static_cast<std::uint8_t>(fill_pixel >> 24), static_cast<std::uint8_t>(fill_pixel >> 16),
          static_cast<std::uint8_t>(fill_pixel >> 8), static_cast<std::uint8_t>(fill_pixel)};
}

bool CompletionTracker::may_begin(std::uint64_t frame_id) const {
  return frame_id != 0 && frame_id > completed_through_ && !completed_above_.contains(frame_id);
}

bool CompletionTracker::mark(std::uint64_t frame_id, std::uint32_t latency_us) {
  if (!may_begin(frame_id)) return false;
  // The frame that directly follows the run is exempt from the limit, because the loop below
  // removes it again at once. Refusing it would leave a full set stuck for good.
  if (frame_id != completed_through_ + 1 && completed_above_.size() >= kMaxCompletedAbove) {
    return false;
  }
  completed_above_.insert(frame_id);
  // With the run at 2 and 4 in the set, adding 3 moves the run to 3, then to 4, and empties the
  // set.
  while (!completed_above_.empty() && *completed_above_.begin() == completed_through_ + 1) {
    completed_through_ = *completed_above_.begin();
    completed_above_.erase(completed_above_.begin());
  }
  ++completed_count_;
  // A lower frame that finishes later leaves the latency alone, so the two values kept here belong
  // to the same frame.
  if (!highest_since_report_ || frame_id > *highest_since_report_) {
    highest_since_report_ = frame_id;
    latency_us_ = latency_us;
  }
  return true;
}

void CompletionTracker::complete(std::uint64_t frame_id, std::chrono::nanoseconds latency) {
  // A clock that stepped back gives no negative latency.
  auto ns = std::max<std::int64_t>(latency.count(), 0);
  // 1'500'000'999 ns gives 1'000'000 + 500'000 = 1'500'000 µs; the part below a microsecond is
  // dropped.
  auto us = static_cast<std::uint64_t>(ns / 1'000'000'000) * 1'000'000 +
            static_cast<std::uint64_t>(ns % 1'000'000'000) / 1000;
  mark(frame_id, saturate32(us));
}

void CompletionTracker::cancel(std::span<const std::uint64_t> frame_ids) {
  for (std::uint64_t id : frame_ids) mark(id, 0);
}

std::optional<v1::FrameCompletion> CompletionTracker::take_report(std::uint64_t queue_depth) {
  if (!highest_since_report_) return std::nullopt;
  v1::FrameCompletion report;
  report.completed_through = completed_through_;
  // The set is in ascending order, so stopping at the limit keeps the smallest ids.
  for (std::uint64_t id : completed_above_) {
    if (report.completed_ids.size() == kMaxReportedIds) break;
    report.completed_ids.push_back(id);
  }
  report.queue_depth = saturate32(queue_depth);
  report.completed_count = completed_count_;
  report.latency_us = latency_us_;
  // Without this reset report_pending would stay true and the next call would repeat the report.
  highest_since_report_.reset();
  latency_us_ = 0;
  return report;
}

}  // namespace norla::proto::draw
