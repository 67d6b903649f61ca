/*
 * Prepares a local offer away from the caller and hands its outcome to one waiter.
 * `start_file_preparation` ties a detached task and a handle together through a reply channel; the
 * task collects entries on the blocking pool, then builds and stores the manifest. A failure is
 * recorded in the table before it is sent. Task and handle share the duty to cancel: the task does
 * so when nobody takes its result, the handle when it goes without having given an offer.
 */
#include "desktop/session/filetransfer/preparation/file_preparation.h"

#include <utility>

#include "base/blocking.h"
#include "base/task.h"

namespace desktop::session::filetransfer {

namespace {

using data::Code;
using data::new_status;
using Entries = base::Result<std::vector<PreparedEntry>, Status>;

Entries run_preparation_job(PreparationSource& source, const std::string& transfer_id, const data::DataLease& lease,
                            PreparationTable& table) {
  // Runs on the blocking thread while the entries are gathered, so the progress grows before the
  // manifest exists.
  const EntryCallback on_entry = [&](const PreparedEntry& e) { table.add_prepared_entry(transfer_id, e.entry); };
  if (auto* given = std::get_if<PreparedEntries>(&source)) {
    // Entries given ready-made are reported too, or their progress would stay at zero.
    for (const auto& e : given->entries) on_entry(e);
    return std::move(given->entries);
  }
  if (auto* chosen = std::get_if<ChosenPaths>(&source)) {
    auto entries = prepare_file_entries(chosen->paths, lease, on_entry);
    chosen->paths.clear();
    return entries;
  }
  auto& provider = std::get<std::shared_ptr<EntryProvider>>(source);
  auto entries = provider->prepare_entries(lease, on_entry);
  provider.reset();
  return entries;
}

// Steps after the job: the manifest, and storing it with the sources.
PreparationResult store_prepared(Entries entries, const std::string& transfer_id, PreparationTable& table) {
  if (!entries) return base::make_unexpected(std::move(entries.error()));
  auto manifest = build_local_offer(transfer_id, *entries);
  if (!manifest) return base::make_unexpected(new_status(Code::invalid_argument, std::move(manifest.error())));
  pb::FileTransferOffer offer = manifest->offer();
  // The entries are moved only here, after the manifest was built from them. False means that the
  // record or its lease went during the job, which counts as a cancellation.
  if (!table.store_prepared_offer(transfer_id, *manifest, index_file_sources(std::move(*entries)))) {
    return base::make_unexpected(new_status(Code::cancelled, kPreparationCancelled));
  }
  return offer;
}

}  // namespace

base::Task<void> run_file_preparation(PreparationStart start) {
  PreparationTable& table = *start.table;
  if (!start.admission) {
    // Maintenance: nothing is walked or opened.
    Status refusal = std::move(start.admission.error());
    // The table learns of the end first, so a waiter that wakes up with the refusal finds the
    // offer already ended.
    table.end_local_offer(start.transfer_id, refusal);
    if (!start.result.send(base::make_unexpected(std::move(refusal)))) table.cancel(start.transfer_id);
    co_return;
  }
  // Held in the coroutine's frame through job, store and send, so the registry counts the
  // preparation as running until then.
  data::DataOperationGuard guard = std::move(*start.admission);

  Entries entries = co_await base::spawn_blocking(
      [source = std::move(start.source), id = start.transfer_id, lease = start.lease,
       table = start.table]() mutable -> Entries {
        // An exception from the walk or a provider becomes an ordinary failure, so the steps below
        // still end the offer and answer the waiter.
        try {
          return run_preparation_job(source, id, lease, *table);
        } catch (...) {
          return base::make_unexpected(new_status(Code::internal, "file preparation failed"));
        }
      });

  PreparationResult result = store_prepared(std::move(entries), start.transfer_id, table);
  if (!result) table.end_local_offer(start.transfer_id, result.error());
  if (!start.result.send(std::move(result))) table.cancel(start.transfer_id);
  // The guard is released on return: the registry counts this preparation out.
}

LocalOfferHandle::LocalOfferHandle(LocalOfferHandle&& o) noexcept
    : result_(std::move(o.result_)),
      transfer_id_(std::move(o.transfer_id_)),
      table_(std::move(o.table_)),
      disarmed_(o.disarmed_) {
  // A moved-from optional still holds a value, so it is reset: a later `wait` on the old handle
  // must see that nothing is left. Without a table its destructor cancels nothing.
  o.result_.reset();
  o.table_.reset();
}

LocalOfferHandle::~LocalOfferHandle() {
  if (table_ && !disarmed_) table_->cancel(transfer_id_);
}

// The handle lives in this coroutine's frame, so dropping the task in mid-wait destroys it and
// cancels the transfer.
base::Task<PreparationResult> LocalOfferHandle::wait(LocalOfferHandle handle) {
  if (!handle.result_) co_return base::make_unexpected(new_status(Code::internal, "一次准备只等待一次"));
  base::ReplyReceiver<PreparationResult> receiver = std::move(*handle.result_);
  handle.result_.reset();
  auto received = co_await receiver.recv();
  if (!received) co_return base::make_unexpected(new_status(Code::unavailable, "file preparation ended"));
  // Only an offer disarms the handle; after a failure it still cancels on release.
  if (received->has_value()) handle.disarmed_ = true;
  co_return std::move(*received);
}

LocalOfferHandle start_file_preparation(const base::Executor& ex, PreparationSource source, std::string transfer_id,
                                        base::Result<data::DataOperationGuard, Status> admission,
                                        std::shared_ptr<PreparationTable> table, data::DataLease lease) {
  auto [sender, receiver] = base::reply_channel<PreparationResult>();
  // Copies the id and the table before the call below moves them away.
  LocalOfferHandle handle(std::move(receiver), transfer_id, table);
  base::spawn_detached(ex, run_file_preparation(PreparationStart{std::move(source), std::move(transfer_id),
                                                                 std::move(admission), std::move(table),
                                                                 std::move(lease), std::move(sender)}));
  return handle;
}

base::Task<void> report_clipboard_preparation(LocalOfferHandle handle, std::uint64_t sequence,
                                              base::Sender<ClipboardPreparation> queue) {
  // A failure is posted to the queue just like an offer.
  PreparationResult result = co_await LocalOfferHandle::wait(std::move(handle));
  (void)queue.send_now(ClipboardPreparation{std::move(result), sequence});
}

}  // namespace desktop::session::filetransfer
