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
  // The copied files (none: empty), or why they could not be read.
  CopiedFilesRead files = std::vector<std::string>{};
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
// Offer the copied files of the local offer `sequence` through the
// session's transfers, while `lease` lasts; the outcome goes to
// `ClipboardRules::files_prepared`.
struct PrepareCopiedFiles {
  std::uint64_t sequence = 0;
  std::vector<std::string> paths;
  DataLease lease;
};
// The file offers of released content end (left to the owner, as leases).
struct WithdrawFiles {
  std::shared_ptr<CopiedFiles> files;
};
using ClipboardAction =
    std::variant<EndLease, SendClipboardMessage, StartSessionOffer, ReportAccess, PrepareCopiedFiles, WithdrawFiles>;
using ClipboardActions = std::vector<ClipboardAction>;

class ClipboardRules {
 public:
  // `has_transfers`: copied files can be offered through the session's
  // file transfers.
  ClipboardRules(std::shared_ptr<ClipboardOfferSlot> slot, bool has_transfers);

  ClipboardActions on_server_message(const dtv1::ClipboardServerMessage& message);
  // The channel ended or failed: every offer goes, every flag clears.
  ClipboardActions on_ended();
  // A prepared session offer may reach the application only while it is
  // still the current one.
  bool takes_session_offer(std::uint64_t sequence, const DataLease& lease) const;
  // The application offers the local clipboard.
  ClipboardActions publish(LocalClipboard snapshot);
  // The copied files of the local offer `sequence` were offered (or not):
  // announced with the offer while it is still the current one.
  ClipboardActions files_prepared(std::uint64_t sequence,
                                  base::Result<std::shared_ptr<CopiedFiles>, Status> prepared);
  ClipboardActions reset_channel_slot();

  std::optional<std::uint64_t> unanswered_offer() const;
  std::uint64_t last_sequence() const { return numbers_.latest(); }
  const std::shared_ptr<ClipboardOfferSlot>& slot() const { return slot_; }

 private:
  void withdraw_session_offer(ClipboardActions& out);
  void withdraw_local_offer(ClipboardActions& out);
  void publish_now(LocalClipboard snapshot, ClipboardActions& out);
  void report_unoffered_copied_files(std::uint64_t sequence, const Status& status, ClipboardActions& out);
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
