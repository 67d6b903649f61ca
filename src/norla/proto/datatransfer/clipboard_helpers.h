#pragma once

// Hand-written rules of the clipboard channel: what a status allows, the
// answer to an agent's list, which lists the client takes, and the numbering
// of the client's own lists.

#include <cstdint>

#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace norla::proto::datatransfer {

namespace v1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

struct ClipboardAccess {
  bool read = false;
  bool write = false;
  friend bool operator==(const ClipboardAccess&, const ClipboardAccess&) = default;
};

// The flags count only when the session has the Clipboard selection.
ClipboardAccess clipboard_access(const v1::ClipboardStatus& status);

// The answer sent to every list of the agent, before it is looked at: its
// selection and sequence repeated, no error.
v1::ClipboardClientMessage answer_for(const v1::ClipboardFormatList& list);

// Whether an agent's list goes into the local clipboard.
bool takes_list(const v1::ClipboardFormatList& list, const ClipboardAccess& access);

// The numbers of the client's own lists in one session: one more each time.
class ClipboardListNumbers {
 public:
  std::uint64_t next() { return ++last_; }
  std::uint64_t latest() const { return last_; }

 private:
  std::uint64_t last_ = 0;
};

// A Clipboard list of the client with the next number.
v1::ClipboardClientMessage client_format_list(ClipboardListNumbers& numbers,
                                              v1::ClipboardFormatList list);

}  // namespace norla::proto::datatransfer
