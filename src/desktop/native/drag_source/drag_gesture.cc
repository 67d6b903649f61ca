/*
 * Matches a press leaving its window with the session's later answer through a single pending
 * record. Beginning a request fills the record; a matching answer, a withdrawal or a drop empties
 * it. Request ids grow by one and are not reused, so a late answer to an old request finds no
 * match.
 */
#include "desktop/native/drag_source/drag_gesture.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace desktop::native {

std::optional<DragSourceRequest> DragGesture::begin_source_request(std::uint64_t window_id, std::uint64_t press_seq,
                                                                   std::uint64_t input_seq) {
  if (window_id == 0 || press_seq == 0 || press_seq > input_seq || pending_) return std::nullopt;
  // last_press_ outlives the pending record, so a press already settled is not asked about twice.
  if (last_press_ == std::pair(window_id, press_seq)) return std::nullopt;
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
    base::log::error("desktop_seamless::drag_source", "drag source request identity overflow");
    std::abort();
  }
  ++next_id_;
  last_press_ = {window_id, press_seq};
  pending_ = Pending{next_id_, window_id, press_seq, input_seq, false};
  return DragSourceRequest{next_id_, window_id, input_seq};
}

bool DragGesture::accept_source_response(std::uint64_t request_id, const PressState& press, bool button_down,
                                         bool host_ready, const dtv1::DragStart& start) {
  if (!pending_ || pending_->id != request_id) return false;
  Pending p = *pending_;
  // Cleared before the checks: a matching id settles the request even when its answer is refused.
  pending_.reset();
  // A button already up passes only if release_pending marked the record while it waited.
  if ((!button_down && !p.released) || !host_ready) return false;
  if (!press.active || press.window_id != p.window_id || press.press_seq != p.press_seq) return false;
  if (start.source_window_id != p.window_id || start.input_seq != p.input_seq) return false;
  if (start.drag_id.empty()) return false;
  // A file offer with zero entries does not count as content.
  bool offers = !start.mime_types.empty() || start.files_available ||
                (start.file_offer && start.file_offer->entry_count != 0);
  if (!offers) return false;
  return std::find(start.actions.begin(), start.actions.end(), dtv1::DragAction::Copy) != start.actions.end();
}

std::optional<std::uint64_t> DragGesture::withdraw_pending() {
  if (!pending_) return std::nullopt;
  std::uint64_t id = pending_->id;
  pending_.reset();
  return id;
}

void DragGesture::drop_pending(std::uint64_t request_id) {
  if (pending_ && pending_->id == request_id) pending_.reset();
}

}  // namespace desktop::native
