#pragma once

// The frames in progress of a seamless session: their draws as they are
// decoded, and the decision, each time the session asks, which frames are
// presented, which wait and which are given up. Also the bookkeeping of the
// completion reports to the remote end. Used only from the session task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/frames/fresh_frame_pacer.h"
#include "desktop/session/frames/window_sizes.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "norla/proto/draw/draw_helpers.h"

namespace desktop::session {

using Instant = base::Clock::time_point;

struct PendingReference {
  std::uint64_t reference_frame_id = 0;
  std::uint64_t resize_counter = 0;
  // The frame carries a copy draw for the window: it must build on exactly
  // the reference frame.
  bool exact = false;
};

struct DrawSlot {
  std::uint64_t window_id = 0;
  std::optional<DecodedDraw> decoded;
};

struct FrameEntry {
  std::optional<std::uint64_t> end;
  std::vector<DrawSlot> slots;
  std::optional<Instant> ended_at;
  std::optional<Instant> waiting_since;
  std::map<std::uint64_t, PendingReference> references;
  std::uint64_t decoded_count = 0;
  bool failed = false;

  bool complete() const { return end && decoded_count >= *end; }
};

struct WindowUpdate {
  std::uint64_t window_id = 0;
  std::uint64_t resize_counter = 0;
  // In slot order.
  std::vector<DecodedDraw> draws;
};

struct PresentedFrame {
  std::vector<WindowUpdate> updates;
  base::Clock::duration latency{};
  std::uint64_t frame_id = 0;
};

struct Presentation {
  // Ascending frame id.
  std::vector<PresentedFrame> frames;
  // Windows to ask for a fresh frame now: their frames were given up, now
  // or earlier while their requests were held back (fresh_frame_pacer.h).
  std::unordered_set<std::uint64_t> needs_fresh_frame;
};

class FrameTable {
 public:
  static constexpr std::size_t kMaxDrawsPerFrame = 4096;
  static constexpr auto kReferenceWait = std::chrono::seconds(1);
  // Frames the peer can keep open at once: a further FrameStart gives the
  // oldest up (asking for fresh frames of its windows) rather than letting
  // frames that never end pile up.
  static constexpr std::size_t kMaxFramesInProgress = 128;
  // References of one FrameStart; more cannot begin.
  static constexpr std::size_t kMaxReferences = 1024;
  // Windows kept in `presented`; beyond this, windows the session no longer
  // knows are forgotten.
  static constexpr std::size_t kMaxPresentedWindows = 2 * WindowSizes::kMaxWindows;
  // Windows remembered for fresh frames between two presentation passes.
  static constexpr std::size_t kMaxPendingRefresh = 4096;

  using FrameReference = ::marquen::norla::virtualdesktop::draw::v1::FrameReference;

  // False, changing nothing, for id 0, an id in progress or finished, a
  // reference to window 0, two references to one window, or more than
  // kMaxReferences references.
  bool begin_frame(std::uint64_t frame_id, std::span<const FrameReference> references);
  // A slot for the draw, or nullopt (unknown or ended frame, 4096 slots
  // taken, window not referenced); the caller then fails the frame.
  std::optional<std::size_t> reserve_draw(std::uint64_t frame_id, std::uint64_t window_id, bool copy);
  void add_draw(std::uint64_t frame_id, std::size_t slot, DecodedDraw draw);
  void fail_frame(std::uint64_t frame_id);
  void end_frame(std::uint64_t frame_id, std::uint32_t draw_count, Instant now);
  // A frame channel closed before the frame's end; `reset` when the peer
  // closed it with a code.
  void close_frame(std::uint64_t frame_id, bool reset);
  // Cancelled, reset or given up: the id is finished, whether or not it was
  // in progress.
  void remove_frame(std::uint64_t frame_id);
  // When the earliest waiting frame times out or the earliest held-back
  // fresh-frame request is due.
  std::optional<Instant> next_deadline() const;
  // The window is gone: a fresh-frame request held back for it is dropped.
  void forget_window(std::uint64_t window_id);
  // A Window record came for the window. An id opened again after its
  // destroy may have had the new window's first frame overtake the record;
  // that frame's draws were dropped with the destroyed window's, so a fresh
  // frame is asked for.
  void window_recorded(std::uint64_t window_id, Instant now);
  // The caller holds the WindowSizes lock for the whole call.
  Presentation present_frames(Instant now, const WindowSizes& sizes);

  // The completion report due since the last one, or nullopt.
  std::optional<::marquen::norla::virtualdesktop::draw::v1::FrameCompletion> take_completion();

  std::uint64_t completed_through() const { return completion_.completed_through(); }
  const std::set<std::uint64_t>& ended() const { return completion_.completed_above(); }
  std::uint64_t completed_count() const { return completion_.completed_count(); }
  bool completion_pending() const { return completion_.report_pending(); }
  std::size_t frames_in_progress() const { return frames_.size(); }
  const FrameEntry* frame(std::uint64_t frame_id) const;
  // The last presented frame that referenced the window, or 0.
  std::uint64_t presented(std::uint64_t window_id) const;

 private:
  void finish(std::uint64_t frame_id, base::Clock::duration latency);
  bool obsolete(std::uint64_t frame_id, const FrameEntry& entry) const;
  void present(std::uint64_t frame_id, FrameEntry entry, Instant now, Presentation& out);
  void forget_unknown_windows(const WindowSizes& sizes);

  std::map<std::uint64_t, FrameEntry> frames_;
  std::unordered_map<std::uint64_t, std::uint64_t> presented_;
  norla::proto::draw::CompletionTracker completion_;
  std::unordered_set<std::uint64_t> pending_refresh_;
  // Destroyed windows whose draws a presented frame dropped.
  std::unordered_set<std::uint64_t> drawn_while_destroyed_;
  FreshFramePacer fresh_frames_;
};

}  // namespace desktop::session
