/*
 * Collects frames draw by draw and decides, pass by pass, which of them to show. A frame begins
 * with its window references, takes slots in draw order, has them filled as decoding finishes, and
 * is ended or failed. present_frames then walks the frames by ascending id and shows, keeps or
 * gives up each one. Every way out of frames_ passes through finish, so the completion tracker
 * learns of shown and dropped ids alike. Requests for fresh frames go through the pacer.
 */
#include "desktop/session/frames/frame_table.h"

#include <algorithm>

namespace desktop::session {

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;

bool FrameTable::begin_frame(std::uint64_t frame_id, std::span<const FrameReference> references) {
  if (frame_id == 0 || frames_.contains(frame_id) || !completion_.may_begin(frame_id)) return false;
  if (references.size() > kMaxReferences) return false;
  // Built aside and checked in full before the cap below, so a refused start neither changes the
  // table nor costs another frame its place.
  FrameEntry entry;
  for (const FrameReference& r : references) {
    if (r.window_id == 0) return false;
    auto [_, inserted] = entry.references.emplace(
        r.window_id, PendingReference{.reference_frame_id = r.reference_frame_id, .resize_counter = r.resize_counter});
    if (!inserted) return false;
  }
  if (frames_.size() >= kMaxFramesInProgress) {
    // Give the oldest frame up as a failed one would be.
    auto oldest = frames_.begin();
    // The map is ordered, so oldest means the lowest id. Its windows are noted before the entry
    // goes; past the limit they are left out, yet the frame is still removed.
    for (const auto& [window, _] : oldest->second.references) {
      if (pending_refresh_.size() >= kMaxPendingRefresh) break;
      pending_refresh_.insert(window);
    }
    remove_frame(oldest->first);
  }
  frames_.emplace(frame_id, std::move(entry));
  return true;
}

std::optional<std::size_t> FrameTable::reserve_draw(std::uint64_t frame_id, std::uint64_t window_id, bool copy) {
  auto it = frames_.find(frame_id);
  if (it == frames_.end()) return std::nullopt;
  FrameEntry& f = it->second;
  if (f.end || f.slots.size() >= kMaxDrawsPerFrame) return std::nullopt;
  auto ref = f.references.find(window_id);
  if (ref == f.references.end()) return std::nullopt;
  if (copy) ref->second.exact = true;
  f.slots.push_back(DrawSlot{.window_id = window_id, .decoded = std::nullopt});
  return f.slots.size() - 1;
}

void FrameTable::add_draw(std::uint64_t frame_id, std::size_t slot, DecodedDraw draw) {
  auto it = frames_.find(frame_id);
  if (it == frames_.end()) return;
  FrameEntry& f = it->second;
  // Filling a slot twice would count it twice, and complete() could then hold with another slot
  // still empty.
  if (slot >= f.slots.size() || f.slots[slot].decoded) return;
  f.slots[slot].decoded = std::move(draw);
  ++f.decoded_count;
}

void FrameTable::fail_frame(std::uint64_t frame_id) {
  auto it = frames_.find(frame_id);
  if (it == frames_.end()) return;
  it->second.failed = true;
  if (!it->second.end) it->second.end = it->second.slots.size();
}

void FrameTable::end_frame(std::uint64_t frame_id, std::uint32_t draw_count, Instant now) {
  auto it = frames_.find(frame_id);
  if (it == frames_.end() || it->second.end) return;
  FrameEntry& f = it->second;
  // Counts reserved slots, not decoded ones: a frame may end while draws are still being decoded
  // and becomes complete later.
  if (draw_count == f.slots.size()) {
    f.end = draw_count;
    f.ended_at = now;
  } else {
    f.failed = true;
    f.end = f.slots.size();
  }
}

void FrameTable::close_frame(std::uint64_t frame_id, bool reset) {
  // A reset drops the frame without asking for its windows; a plain close before the end fails it,
  // so the next pass asks.
  if (reset) {
    remove_frame(frame_id);
    return;
  }
  auto it = frames_.find(frame_id);
  if (it != frames_.end() && !it->second.end) fail_frame(frame_id);
}

void FrameTable::remove_frame(std::uint64_t frame_id) {
  frames_.erase(frame_id);
  finish(frame_id, {});
}

void FrameTable::finish(std::uint64_t frame_id, base::Clock::duration latency) {
  // The tracker ignores 0, finished ids, and ids past its bound above a gap.
  completion_.complete(frame_id, std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
}

std::optional<Instant> FrameTable::next_deadline() const {
  std::optional<Instant> earliest;
  for (const auto& [_, f] : frames_) {
    if (f.waiting_since && (!earliest || *f.waiting_since < *earliest)) earliest = f.waiting_since;
  }
  if (earliest) *earliest += kReferenceWait;
  if (auto request = fresh_frames_.next_due(); request && (!earliest || *request < *earliest)) earliest = request;
  return earliest;
}

void FrameTable::forget_window(std::uint64_t window_id) { fresh_frames_.forget(window_id); }

void FrameTable::window_recorded(std::uint64_t window_id, Instant now) {
  if (drawn_while_destroyed_.erase(window_id) > 0) fresh_frames_.want(window_id, now);
}

const FrameEntry* FrameTable::frame(std::uint64_t frame_id) const {
  auto it = frames_.find(frame_id);
  return it == frames_.end() ? nullptr : &it->second;
}

std::uint64_t FrameTable::presented(std::uint64_t window_id) const {
  auto it = presented_.find(window_id);
  return it == presented_.end() ? 0 : it->second;
}

bool FrameTable::obsolete(std::uint64_t frame_id, const FrameEntry& entry) const {
  // all_of holds for an empty map, which would drop a frame without references while it is still
  // being filled.
  if (entry.references.empty()) return false;
  return std::all_of(entry.references.begin(), entry.references.end(),
                     [&](const auto& r) { return presented(r.first) >= frame_id; });
}

void FrameTable::present(std::uint64_t frame_id, FrameEntry entry, Instant now, Presentation& out) {
  PresentedFrame presented_frame;
  presented_frame.frame_id = frame_id;
  std::unordered_map<std::uint64_t, std::vector<DecodedDraw>> by_window;
  for (DrawSlot& slot : entry.slots) {
    if (slot.decoded) by_window[slot.window_id].push_back(std::move(*slot.decoded));
  }
  for (const auto& [window, ref] : entry.references) {
    // Marked even for a window without draws or already destroyed, so later frames may build on
    // this id.
    presented_[window] = frame_id;
    fresh_frames_.presented(window);
    auto draws = by_window.find(window);
    if (draws != by_window.end()) {
      presented_frame.updates.push_back(
          WindowUpdate{.window_id = window, .resize_counter = ref.resize_counter, .draws = std::move(draws->second)});
    }
  }
  if (entry.ended_at && *entry.ended_at <= now) presented_frame.latency = now - *entry.ended_at;
  finish(frame_id, presented_frame.latency);
  out.frames.push_back(std::move(presented_frame));
}

void FrameTable::forget_unknown_windows(const WindowSizes& sizes) {
  if (presented_.size() <= kMaxPresentedWindows) return;
  std::erase_if(presented_, [&](const auto& p) { return !sizes.has_records(p.first) && !sizes.is_destroyed(p.first); });
}

Presentation FrameTable::present_frames(Instant now, const WindowSizes& sizes) {
  Presentation out;
  out.needs_fresh_frame = std::move(pending_refresh_);
  pending_refresh_.clear();
  // The loop erases from frames_, so it walks a copy of the ids. Ascending order lets frame 2
  // build on frame 1 in the same pass.
  std::vector<std::uint64_t> ids;
  ids.reserve(frames_.size());
  for (const auto& [id, _] : frames_) ids.push_back(id);

  for (std::uint64_t id : ids) {
    auto it = frames_.find(id);
    if (it == frames_.end()) continue;
    FrameEntry& f = it->second;
    // Checked before completeness, since a failed frame has an end too and could pass as complete.
    if (f.failed) {
      for (const auto& [window, _] : f.references) out.needs_fresh_frame.insert(window);
      remove_frame(id);
      continue;
    }
    if (!f.complete()) {
      if (obsolete(id, f)) remove_frame(id);
      continue;
    }
    std::vector<std::uint64_t> known, broken, waiting;
    bool stale = false;
    for (const auto& [window, ref] : f.references) {
      std::uint64_t p = presented(window);
      if (p >= id) {
        stale = true;
        continue;
      }
      // A destroyed window neither holds the frame up nor gets a request; the mark lets
      // window_recorded ask if the id opens again.
      if (sizes.is_destroyed(window)) {
        if (drawn_while_destroyed_.size() >= kMaxPendingRefresh) {
          // Ids the sizes no longer hold as destroyed wait for their records
          // as unknown windows do, so they need no mark; what is left fits.
          static_assert(kMaxPendingRefresh >= WindowSizes::kMaxDestroyed);
          std::erase_if(drawn_while_destroyed_, [&](std::uint64_t id) { return !sizes.is_destroyed(id); });
        }
        if (drawn_while_destroyed_.size() < kMaxPendingRefresh) drawn_while_destroyed_.insert(window);
        continue;
      }
      // Wanting counter 2 with 3 as the latest is broken, since the sizes have moved on; with 1 as
      // the latest its record may still come.
      if (!sizes.window_size_for(window, ref.resize_counter)) {
        (sizes.latest_resize_counter(window) > ref.resize_counter ? broken : waiting).push_back(window);
        continue;
      }
      known.push_back(window);
      std::uint64_t wanted = ref.reference_frame_id;
      bool satisfied = ref.exact ? p == wanted : p >= wanted;
      if (satisfied) continue;
      // The reference cannot come any more: the window has passed it, or it finished without this
      // window showing it. Exact 4 with 5 shown is broken; 4 still open with 3 shown waits.
      bool never = p > wanted || wanted <= completed_through() || ended().contains(wanted);
      (never ? broken : waiting).push_back(window);
    }
    // Dropping the frame for one stale window also loses the updates of its other windows, so the
    // known ones are asked for.
    if (stale) {
      out.needs_fresh_frame.insert(known.begin(), known.end());
      remove_frame(id);
    } else if (!broken.empty()) {
      out.needs_fresh_frame.insert(broken.begin(), broken.end());
      remove_frame(id);
    } else if (!waiting.empty()) {
      if (!f.waiting_since) f.waiting_since = now;
      // The clock starts at the first wait and is not restarted by a new cause: kept at 999 ms,
      // given up at 1000 ms.
      if (now - *f.waiting_since >= kReferenceWait) {
        out.needs_fresh_frame.insert(waiting.begin(), waiting.end());
        remove_frame(id);
      }
    } else {
      // f and it die with the erase, so the entry is moved out first.
      FrameEntry entry = std::move(f);
      frames_.erase(it);
      present(id, std::move(entry), now, out);
    }
  }
  forget_unknown_windows(sizes);
  // Each request goes through the pacer: what is not due stays there for a later pass, and older
  // ones now due join this result.
  for (std::uint64_t window : out.needs_fresh_frame) fresh_frames_.want(window, now);
  auto due = fresh_frames_.take_due(now);
  out.needs_fresh_frame = std::unordered_set<std::uint64_t>(due.begin(), due.end());
  return out;
}

std::optional<v1::FrameCompletion> FrameTable::take_completion() {
  return completion_.take_report(frames_.size());
}

}  // namespace desktop::session
