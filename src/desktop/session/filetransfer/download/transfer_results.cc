/*
 * Ends a remote offer towards the session with a single control message, either a result carrying
 * the failure or a cancel, sent through the download table.
 */
#include "desktop/session/filetransfer/download/transfer_results.h"

#include <utility>

#include "base/log.h"
#include "desktop/session/filetransfer/download/download_table.h"

namespace desktop::session::filetransfer::download {

base::Task<ReportOutcome> send_transfer_result(std::shared_ptr<RemoteOffer> offer, Status failure) {
  auto table = offer->table();
  if (!table) co_return ReportOutcome::session_gone;
  // An earlier failure may already stand: if a cancel was recorded first and data_loss comes now,
  // phase, message and result all say cancelled.
  Status recorded = offer->record_failure(std::move(failure));
  // Only the caller that wins this claim goes on, so concurrent reports send one result.
  if (!offer->claim_closed()) co_return ReportOutcome::already_closed;
  const auto phase = recorded.code == static_cast<std::int32_t>(Code::cancelled) ? TransferPhase::cancelled
                                                                                   : TransferPhase::failed;
  // Must run before `recorded` is moved into the result below.
  table->progress().set_phase(offer->transfer_id(), phase, recorded.message);
  offer->lease().cancel();

  pb::FileTransferResult result;
  result.transfer_id = offer->transfer_id();
  result.error = std::move(recorded);
  result.last_part = true;
  pb::FileTransferMessage message;
  message.message = std::move(result);
  // The claim is not given back on failure, so a retry gets already_closed.
  if (!co_await table->send_control(std::move(message))) co_return ReportOutcome::send_failed;
  co_return ReportOutcome::sent;
}

base::Task<void> send_transfer_cancel(std::shared_ptr<DownloadTable> table, std::string transfer_id) {
  pb::FileTransferCancel cancel;
  cancel.transfer_id = std::move(transfer_id);
  pb::FileTransferMessage message;
  message.message = std::move(cancel);
  // The session learns of the end from the closing connection otherwise.
  (void)co_await table->send_control(std::move(message));
}

}  // namespace desktop::session::filetransfer::download
