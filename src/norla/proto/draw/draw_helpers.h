#pragma once

// Hand-written rules of the draw channel: the client's constant hello, the
// checks a received draw must pass before its picture is decoded, and the
// bookkeeping behind the client's frame completion reports.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"

namespace norla::proto::draw {

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;

inline constexpr std::uint32_t kMaxDrawSide = 16384;
inline constexpr std::string_view kJpegWithoutSize = "JPEG without a size";

// The only hello this client sends: WebP, PNG, JPEG, raw; no codecs.
v1::ClientMessage draw_client_hello();

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Checks a draw's rectangle, encoding and (for raw) data length, in that
// order, and yields the size its decoded picture must have.
base::Result<PictureSize, std::string> check_window_draw(const v1::WindowDraw& draw);

// "an image of W×H for EW×EH" when a decoded picture has the wrong size.
base::Result<void, std::string> check_decoded_size(PictureSize decoded, PictureSize expected);

// The fill colour 0xRRGGBBAA as the bytes red, green, blue, alpha.
std::array<std::uint8_t, 4> fill_rgba(std::uint32_t fill_pixel);

// Which frames have completed on one draw channel, and the report that tells
// the agent. Frames in progress are the caller's; this keeps only the
// completed ones.
class CompletionTracker {
 public:
  static constexpr std::size_t kMaxCompletedAbove = 65536;
  // A report lists only the smallest completed ids above completed_through,
  // so it stays far below the draw channel's message limit whatever the ids.
  static constexpr std::size_t kMaxReportedIds = 64;

  // False for id 0 and for a frame that is already complete (at or below
  // completed_through, or listed above it).
  bool may_begin(std::uint64_t frame_id) const;

  // A frame was presented, `latency` after its FrameEnd was received.
  void complete(std::uint64_t frame_id, std::chrono::nanoseconds latency);

  // The agent cancelled these frames: each nonzero id not yet complete now
  // counts as complete, with no latency. An agent could list ever higher ids
  // while leaving a gap below them, so at most kMaxCompletedAbove completions
  // are held above completed_through; further ones are not counted.
  void cancel(std::span<const std::uint64_t> frame_ids);

  // The report of everything completed since the last one, or nullopt when
  // nothing has. `queue_depth` is saturated to 32 bits.
  std::optional<v1::FrameCompletion> take_report(std::uint64_t queue_depth);

  std::uint64_t completed_through() const { return completed_through_; }
  // Completed frames above completed_through.
  const std::set<std::uint64_t>& completed_above() const { return completed_above_; }
  std::uint64_t completed_count() const { return completed_count_; }
  // A report is due.
  bool report_pending() const { return highest_since_report_.has_value(); }

 private:
  // Records one completion; false when the frame was already complete.
  bool mark(std::uint64_t frame_id, std::uint32_t latency_us);

  std::uint64_t completed_through_ = 0;
  std::set<std::uint64_t> completed_above_;
  std::uint64_t completed_count_ = 0;
  // The highest frame completed since the last report and its latency.
  std::optional<std::uint64_t> highest_since_report_;
  std::uint32_t latency_us_ = 0;
};

}  // namespace norla::proto::draw
