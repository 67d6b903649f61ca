#include "desktop/session/filetransfer/download/offer_tasks.h"

#include <utility>

#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

namespace {

using Outcome = base::Result<void, Status>;

// The common steps: a live session, a granted data operation, a detached
// task that holds the guard until it ends.
template <typename Make>
void start(const std::shared_ptr<RemoteOffer>& offer, DeliveryDone done, Make make) {
  auto table = offer->table();
  if (!table) return;
  auto guard = data::begin_data_operation();
  if (!guard) return;
  base::spawn_detached(table->executor(), [](base::Task<Outcome> work, DeliveryDone done,
                                             data::DataOperationGuard guard) -> base::Task<void> {
    auto outcome = co_await std::move(work);
    if (done) done(std::move(outcome));
    (void)guard;  // given back last
  }(make(), std::move(done), std::move(*guard)));
}

}  // namespace

void answer_offer_delivery(const std::shared_ptr<RemoteOffer>& offer, bool accepted, DeliveryDone done) {
  if (!accepted) {
    cancel_offer_transfer(offer);
    return;
  }
  if (offer->finished()) return;
  start(offer, std::move(done), [offer] { return deliver_started_files(offer, DeliveryMode::started); });
}

void spawn_skipped_report(const std::shared_ptr<RemoteOffer>& offer, std::vector<std::string> skipped,
                          DeliveryDone done) {
  start(offer, std::move(done),
        [offer, skipped = std::move(skipped)]() mutable { return deliver_with_skipped_names(offer, std::move(skipped)); });
}

void fail_offer(const std::shared_ptr<RemoteOffer>& offer, Status status, DeliveryDone done) {
  start(offer, std::move(done), [offer, status = std::move(status)]() mutable -> base::Task<Outcome> {
    return [](std::shared_ptr<RemoteOffer> offer, Status status) -> base::Task<Outcome> {
      Status copy = status;
      (void)co_await send_transfer_result(std::move(offer), std::move(status));
      co_return base::make_unexpected(std::move(copy));
    }(offer, std::move(status));
  });
}

void cancel_offer_transfer(const std::shared_ptr<RemoteOffer>& offer) {
  if (auto table = offer->table()) table->cancel_transfer(offer->transfer_id());
}

}  // namespace desktop::session::filetransfer::download
