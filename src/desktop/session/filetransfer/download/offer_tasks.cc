/*
 * Turns a local target's answer into work that runs detached on the table's executor, so the
 * caller returns without waiting for it. The delivery, skipped-names and failure answers share one
 * helper, which drops the answer when the table is gone or no data operation may begin. A refusal
 * takes another path: it cancels the transfer on the table directly, with neither task nor guard.
 */
#include "desktop/session/filetransfer/download/offer_tasks.h"

#include <utility>

#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

namespace {

// The common steps: a live session, a granted data operation, a detached
// task that holds the guard until it ends.
template <typename Make>
void start(const std::shared_ptr<RemoteOffer>& offer, Make make) {
  auto table = offer->table();
  if (!table) return;
  auto guard = data::begin_data_operation();
  if (!guard) return;
  // The lambda captures nothing and takes the work and the guard as parameters, so both live in
  // the coroutine frame. Captures would die with this temporary lambda while the task still runs.
  base::spawn_detached(table->executor(), [](auto work, data::DataOperationGuard guard) -> base::Task<void> {
    (void)co_await std::move(work);
    (void)guard;  // given back last
  }(make(), std::move(*guard)));
}

}  // namespace

void answer_offer_delivery(const std::shared_ptr<RemoteOffer>& offer, DeliveryMode mode) {
  if (mode == DeliveryMode::refuse) {
    cancel_offer_transfer(offer);
    return;
  }
  // Once the success result is sent there is nothing left to deliver. A refusal is handled before
  // this check.
  if (offer->finished()) return;
  start(offer, [offer, mode] { return deliver_started_files(offer, mode); });
}

void spawn_skipped_report(const std::shared_ptr<RemoteOffer>& offer, std::vector<std::string> skipped) {
  start(offer,
        [offer, skipped = std::move(skipped)]() mutable { return deliver_with_skipped_names(offer, std::move(skipped)); });
}

void fail_offer(const std::shared_ptr<RemoteOffer>& offer, Status status) {
  // Moving the status out of the closure is sound because start calls it at most once.
  start(offer, [offer, status = std::move(status)]() mutable { return report_transfer_outcome(offer, std::move(status)); });
}

base::Task<void> report_transfer_outcome(std::shared_ptr<RemoteOffer> offer, Status outcome) {
  (void)co_await send_transfer_result(std::move(offer), std::move(outcome));
}

void cancel_offer_transfer(const std::shared_ptr<RemoteOffer>& offer) {
  if (auto table = offer->table()) table->cancel_transfer(offer->transfer_id());
}

}  // namespace desktop::session::filetransfer::download
