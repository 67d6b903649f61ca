#pragma once

// Hand-written rules of the drag channel: when an agent's drag may begin a
// local drag, the statuses the client sends, the latest target status per
// drag, and which queued position a newer one may replace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace norla::proto::datatransfer {

namespace v1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

// Whether a response answers the pending request (and so ends it).
bool answers(const v1::DragSourceRequest& pending, const v1::DragSourceResponse& response);

// The agent's drag to begin locally, or nullptr when the response starts
// none: it must answer the pending request, repeat its window and input
// sequence, name the drag, offer something and allow Copy.
const v1::DragStart* drag_to_begin(const v1::DragSourceRequest& pending,
                                   const v1::DragSourceResponse& response);

// The answer to an agent's drag that came after the press had ended.
v1::DragClientMessage press_ended_response(std::string drag_id);

// Why a drop of files into a session window did not complete.
enum class FileDropFailure {
  transfer_ended,  // the file transfer ended before the drop
  not_accepted,    // the target did not accept the files
  channel_ended,   // the drag channel ended
};
v1::DragClientMessage file_drop_cancel(std::string drag_id, FileDropFailure why);

// The latest DragStatus of the agent for each of the client's drags. Only
// drags the client started are kept, so an agent naming made-up drags
// cannot grow the table.
class DragStatusKeeper {
 public:
  // The client started this drag.
  void track(std::string drag_id) { kept_.try_emplace(std::move(drag_id)); }
  // Keeps the status for a tracked drag unless one with a higher sequence
  // is already kept; returns whether it was kept.
  bool offer(const v1::DragStatus& status);
  const v1::DragStatus* latest(std::string_view drag_id) const;
  // The drag ended.
  void forget(std::string_view drag_id) { kept_.erase(std::string(drag_id)); }

 private:
  std::unordered_map<std::string, std::optional<v1::DragStatus>> kept_;
};

// Whether `newer` may take the place of `waiting` in the send queue.
bool replaces(const v1::DragPosition& waiting, const v1::DragPosition& newer);

}  // namespace norla::proto::datatransfer
