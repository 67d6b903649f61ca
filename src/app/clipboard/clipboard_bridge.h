#pragma once

// Decides, for the whole application, which session may put its clipboard
// content on the local clipboard and which session is offered the local
// clipboard. It follows the focus of session windows, as users of a
// seamless clipboard expect, within each session's permissions: content is
// taken only from a session that may publish, and the local clipboard is
// offered only to a session that may receive it; a session that loses the
// right (or ends) loses the reads of what it was offered. Event-loop thread
// only; nothing here blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/clipboard/local_copy.h"
#include "app/clipboard/native_clipboard.h"
#include "platform/x11data/data_thread.h"

namespace app::clipboard {

// The local clipboard as offered to one session.
struct LocalOffer {
  std::uint64_t sequence = 0;
  ClipboardContent content;
};

class ClipboardBridge {
 public:
  // Without a native clipboard nothing is published and nothing offered.
  explicit ClipboardBridge(std::shared_ptr<NativeClipboard> native);

  void set_session_access(const std::string& session, bool may_publish, bool may_receive);
  void focus_session(const std::string& session);
  void blur_session(const std::string& session);
  // A session's new offer, with the local clipboard number noted when it
  // arrived; a refused offer has its lease cancelled.
  void route_session_offer(const std::string& session, data::DataLease lease, std::uint64_t noted_sequence);
  // The content of the accepted offer.
  void handle_session_event(const std::string& session, ClipboardContent content, data::DataLease lease);
  std::optional<LocalOffer> offer_local_formats(const std::string& session);
  // True when every session must be told that the local clipboard changed.
  bool finish_native_operation(const ClipboardEvent& event);
  void remove_session(const std::string& session);

  // Whether the application offers the local clipboard again after `event`.
  static bool should_reoffer(const ClipboardEvent& event, std::uint64_t current_sequence);
  const std::optional<std::string>& focused() const { return focused_; }
  // The local clipboard's change counter, noted with each session offer; 0
  // without a native clipboard.
  std::uint64_t local_sequence() const { return native_ ? native_->sequence() : 0; }

 private:
  struct Access {
    bool may_publish = false;
    bool may_receive = false;
  };
  struct SessionOffer {
    std::string session;
    data::DataLease lease;
    std::uint64_t expected_sequence = 0;
    bool published = false;
  };
  void withdraw_offer();
  void withdraw_copy();
  void revoke_grant(const std::string& session);

  std::optional<LocalClipboard> local_copy_;
  std::optional<SessionOffer> session_offer_;
  std::optional<std::string> last_focused_;
  std::optional<std::string> focused_;
  std::unordered_map<std::string, Access> access_;
  std::unordered_map<std::string, std::uint64_t> offered_;
  // Per session, the lease of what it was last offered.
  std::unordered_map<std::string, data::DataLease> grants_;
  std::shared_ptr<NativeClipboard> native_;
};

// The application's bridge over the clipboard selection of the X data
// thread (which must outlive it); without a thread (the X connection could
// not be opened) the bridge works without a native clipboard. `files` makes
// a session's copied files local files.
ClipboardBridge start_clipboard_bridge(platform::x11data::DataThread* thread, base::Executor executor,
                                       ClipboardEventSink sink,
                                       std::shared_ptr<desktop::native::RemoteFileRoad> files = nullptr);

}  // namespace app::clipboard
