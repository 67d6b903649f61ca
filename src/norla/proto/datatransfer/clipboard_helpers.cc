/*
 * Turns clipboard messages into decisions and replies without doing any input or output itself.
 * The one piece of state is the caller's list counter, which advances when a client list is built.
 */
#include "norla/proto/datatransfer/clipboard_helpers.h"

#include <algorithm>

namespace norla::proto::datatransfer {

ClipboardAccess clipboard_access(const v1::ClipboardStatus& status) {
  bool has_clipboard = std::find(status.selections.begin(), status.selections.end(),
                                 v1::ClipboardSelection::Clipboard) != status.selections.end();
  // The default access denies both directions, whatever the flags say.
  if (!has_clipboard) return {};
  return ClipboardAccess{status.read_allowed, status.write_allowed};
}

v1::ClipboardClientMessage answer_for(const v1::ClipboardFormatList& list) {
  v1::ClipboardClientMessage msg;
  // Sequence and selection are echoed even for lists that takes_list() refuses.
  msg.set_format_list_response(v1::ClipboardFormatListResponse{
      .selection = list.selection, .sequence = list.sequence, .error = std::nullopt});
  return msg;
}

bool takes_list(const v1::ClipboardFormatList& list, const ClipboardAccess& access) {
  return list.selection == v1::ClipboardSelection::Clipboard && access.read;
}

v1::ClipboardClientMessage client_format_list(ClipboardListNumbers& numbers,
                                              v1::ClipboardFormatList list) {
  // `list` is a by-value copy, so selection and sequence given by the caller are overwritten
  // without touching the caller's object.
  list.selection = v1::ClipboardSelection::Clipboard;
  list.sequence = numbers.next();
  v1::ClipboardClientMessage msg;
  msg.set_format_list(std::move(list));
  return msg;
}

}  // namespace norla::proto::datatransfer
