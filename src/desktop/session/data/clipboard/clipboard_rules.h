#pragma once

// The rules of a session's clipboard channel, without the channel: what the
// client answers, which offers stand, when the local clipboard may be offered
// and what the application may do. Each event gives the actions to carry out
// in order; the owner (one task) sends the messages and starts the tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/serve/offered_data.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "norla/proto/datatransfer/clipboard_helpers.h"

namespace desktop::session::data {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

// The local clipboard as the clipboard bridge hands it over.
struct LocalClipboard {
  std::vector<std::string> mime_types;
  std::shared_ptr<DataSource> source;
  bool has_files = false;
};

// What the application may do with this session's clipboard.
using ClipboardAccess = ::norla::proto::datatransfer::ClipboardAccess;

struct SendClipboardMessage {
  dtv1::ClipboardClientMessage message;
};
// Prepare the session's offer for local use, under `lease`; ending the lease
// (a newer offer, a withdrawal) ends everything built on it.
struct StartSessionOffer {
  dtv1::ClipboardFormatList list;
  DataLease lease;
};
// End a withdrawn or superseded offer's lease. Left to the owner, so that
// the lease's callbacks never run under the owner's lock.
struct EndLease {
  DataLease lease;
};
struct ReportAccess {
  ClipboardAccess access;
};
using ClipboardAction = std::variant<EndLease, SendClipboardMessage, StartSessionOffer, ReportAccess>;
using ClipboardActions = std::vector<ClipboardAction>;

class ClipboardRules {
 public:
  // `has_transfers`: the session offers file transfers.
  ClipboardRules(std::shared_ptr<ClipboardOfferSlot> slot, bool has_transfers);

  ClipboardActions on_server_message(const dtv1::ClipboardServerMessage& message);
  // The channel ended or failed: every offer goes, every flag clears.
  ClipboardActions on_ended();
  // A prepared session offer may reach the application only while it is
  // still the current one.
  bool takes_session_offer(std::uint64_t sequence, const DataLease& lease) const;
  // The application offers the local clipboard.
  ClipboardActions publish(LocalClipboard snapshot);
  ClipboardActions reset_channel_slot();

  std::optional<std::uint64_t> unanswered_offer() const;
  std::uint64_t last_sequence() const { return numbers_.latest(); }
  const std::shared_ptr<ClipboardOfferSlot>& slot() const { return slot_; }

 private:
  void withdraw_session_offer(ClipboardActions& out);
  void withdraw_local_offer(ClipboardActions& out);
  void publish_now(LocalClipboard snapshot, ClipboardActions& out);
  void report_access(ClipboardActions& out);

  std::shared_ptr<ClipboardOfferSlot> slot_;
  bool has_transfers_;
  std::optional<std::uint64_t> offering_;  // the local offer the session has not answered
  std::optional<LocalClipboard> pending_snapshot_;
  ::norla::proto::datatransfer::ClipboardListNumbers numbers_;
  std::uint64_t session_sequence_ = 0;
  std::optional<DataLease> session_lease_;
  bool read_allowed_ = false;
  bool write_allowed_ = false;
  bool snapshot_ended_ = false;
  std::optional<ClipboardAccess> reported_;
};

}  // namespace desktop::session::data
