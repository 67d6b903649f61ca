/*
 * Decides which agent drags may begin locally, builds the client's failure messages and keeps the
 * newest target status per drag. The free functions hold no state and judge only their arguments.
 * DragStatusKeeper is the stateful piece: a drag has to be tracked before its statuses are taken,
 * and forgetting it makes later ones be refused.
 */
#include "norla/proto/datatransfer/drag_helpers.h"

#include <algorithm>

namespace norla::proto::datatransfer {

namespace {

// Status codes of the shared failure record.
constexpr std::int32_t kCancelled = 1;
constexpr std::int32_t kFailedPrecondition = 9;
constexpr std::int32_t kAborted = 10;
constexpr std::int32_t kUnavailable = 14;

::google::rpc::Status status(std::int32_t code, std::string_view text) {
  ::google::rpc::Status s;
  s.code = code;
  s.message = std::string(text);
  return s;
}

}  // namespace

bool answers(const v1::DragSourceRequest& pending, const v1::DragSourceResponse& response) {
  return response.request_id == pending.request_id;
}

// Returns the start held by the response rather than a copy, so the response has to outlive the
// result.
const v1::DragStart* drag_to_begin(const v1::DragSourceRequest& pending,
                                   const v1::DragSourceResponse& response) {
  if (!answers(pending, response)) return nullptr;
  const v1::DragStart* start = response.start();
  if (start == nullptr) return nullptr;
  if (start->source_window_id != pending.source_window_id || start->input_seq != pending.input_seq ||
      start->drag_id.empty()) {
    return nullptr;
  }
  // A file offer with zero entries counts as no offer.
  bool offers = !start->mime_types.empty() || start->files_available ||
                (start->file_offer && start->file_offer->entry_count != 0);
  // Copy may stand anywhere in the list: {Move, Copy} passes, {Move, Link} does not.
  bool copy = std::find(start->actions.begin(), start->actions.end(), v1::DragAction::Copy) !=
              start->actions.end();
  return offers && copy ? start : nullptr;
}

v1::DragClientMessage press_ended_response(std::string drag_id) {
  v1::DragClientMessage msg;
  msg.set_start_response(v1::DragStartResponse{
      .drag_id = std::move(drag_id),
      .error = status(kCancelled, "the press ended before the drag came")});
  return msg;
}

v1::DragClientMessage file_drop_cancel(std::string drag_id, FileDropFailure why) {
  ::google::rpc::Status error;
  // There is no default case, so a new enumerator needs its own, or the cancel would carry an
  // unfilled status.
  switch (why) {
    case FileDropFailure::transfer_ended:
      error = status(kAborted, "the file transfer ended before the drop");
      break;
    case FileDropFailure::not_accepted:
      error = status(kFailedPrecondition, "the target did not accept the files");
      break;
    case FileDropFailure::channel_ended:
      error = status(kUnavailable, "the drag channel ended");
      break;
  }
  v1::DragClientMessage msg;
  msg.set_cancel(v1::DragCancel{.drag_id = std::move(drag_id), .error = std::move(error)});
  return msg;
}

// The first status of a tracked drag is kept whatever its sequence. After that an equal sequence
// still replaces: with 7 kept, 5 is refused and another 7 is taken.
bool DragStatusKeeper::offer(const v1::DragStatus& status) {
  auto it = kept_.find(status.drag_id);
  if (it == kept_.end()) return false;
  if (it->second && status.sequence < it->second->sequence) return false;
  it->second = status;
  return true;
}

// Gives nullptr both for an untracked drag and for one without a status yet. The pointer leads
// into the table: a later offer overwrites what it shows, and forget() makes it dangle.
const v1::DragStatus* DragStatusKeeper::latest(std::string_view drag_id) const {
  auto it = kept_.find(std::string(drag_id));
  return it == kept_.end() || !it->second ? nullptr : &*it->second;
}

// Coordinates are not compared, as they are what a newer position may change. A different target,
// resize counter or action keeps both positions, and an equal sequence does not replace.
bool replaces(const v1::DragPosition& waiting, const v1::DragPosition& newer) {
  return newer.drag_id == waiting.drag_id && newer.target_id == waiting.target_id &&
         newer.resize_counter == waiting.resize_counter &&
         newer.proposed_action == waiting.proposed_action && newer.sequence > waiting.sequence;
}

}  // namespace norla::proto::datatransfer
