#pragma once

// A local target's answers to a remote offer, from threads and callbacks
// that must not block and may outlive the session. Each starter checks that
// the session is still there and that maintenance has not begun, then starts
// a detached task that holds a data-operation guard for its whole life;
// otherwise the answer is dropped (the target sees the offer's lease end).
// What the tasks meet reaches the session through send_transfer_result.

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

// The target's answer without names: refused (the transfer is cancelled),
// none of the files taken, or the files it started to read.
void answer_offer_delivery(const std::shared_ptr<RemoteOffer>& offer, DeliveryMode mode);
// The target took the files but names those it skipped.
void spawn_skipped_report(const std::shared_ptr<RemoteOffer>& offer, std::vector<std::string> skipped);
// The target's outcome (a failure, or cancelled): it becomes the transfer's
// result, through a report_transfer_outcome task.
void fail_offer(const std::shared_ptr<RemoteOffer>& offer, Status status);
// The task: the outcome is sent as the offer's failure, whatever its code
// (1 marks the transfer cancelled, any other failed), unless a result went
// out before.
base::Task<void> report_transfer_outcome(std::shared_ptr<RemoteOffer> offer, Status outcome);
// The target declined: the transfer is cancelled and the session told.
void cancel_offer_transfer(const std::shared_ptr<RemoteOffer>& offer);

}  // namespace desktop::session::filetransfer::download
