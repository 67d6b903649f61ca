#pragma once

// How a remote offer's failure reaches the session: the first failure is
// recorded, the offer is closed and its lease ended, its progress says how
// it ended, and one FileTransferResult carries the failure. An offer that
// ends before any result was sent tells the session with a cancel instead.

#include <memory>
#include <string>

#include "base/async.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

// What became of the report.
enum class ReportOutcome {
  session_gone,    // nothing recorded or sent
  already_closed,  // recorded (if first) but another result went out before
  sent,
  send_failed,     // the offer is closed and failed; the session never got it
};

base::Task<ReportOutcome> send_transfer_result(std::shared_ptr<RemoteOffer> offer, Status failure);
base::Task<void> send_transfer_cancel(std::shared_ptr<DownloadTable> table, std::string transfer_id);

}  // namespace desktop::session::filetransfer::download
