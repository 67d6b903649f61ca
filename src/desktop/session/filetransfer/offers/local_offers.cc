/*
 * Turns local paths or already prepared entries into upload offers held in the transfer table.
 * Chosen paths are registered under a new id first and filled in once their preparation reports
 * back; prepared entries are registered complete. For a drag, the files are taken out of its entry
 * once, the preparation is raced against the drag's lease, and the finished offer is stored in the
 * entry for later requests. The drag map's lock is not held while waiting, so steps that return to
 * the map look the drag up again.
 */
#include "desktop/session/filetransfer/offers/local_offers.h"

#include <unordered_map>
#include <utility>

#include "base/race.h"

namespace desktop::session::filetransfer {

namespace {

// What a preparation reaches of the table; it does not keep the table alive.
class TablePreparation final : public PreparationTable {
 public:
  explicit TablePreparation(std::weak_ptr<TransferTable> table) : table_(std::move(table)) {}

  void add_prepared_entry(const std::string& transfer_id, const pb::FileEntry& entry) override {
    if (auto t = table_.lock()) t->progress().add_entry(transfer_id, entry);
  }
  // Fills in the offer registered under this id. False means there was nothing to fill: the table
  // is gone, the offer was removed, or its lease ended while the files were being prepared.
  bool store_prepared_offer(const std::string& transfer_id, const FileManifest& manifest,
                            FileSources sources) override {
    auto t = table_.lock();
    if (!t) return false;
    return t->with_local_offers([&](auto& offers) {
      auto it = offers.find(transfer_id);
      // Checked inside the table's offer access, together with the writes below, so an ended offer
      // does not receive a manifest or sources.
      if (it == offers.end() || !it->second.lease.is_active()) return false;
      it->second.manifest = manifest;
      it->second.sources = std::move(sources);
      t->progress().set_manifest({manifest.offer(), manifest.entries()});
      return true;
    });
  }
  void end_local_offer(const std::string& transfer_id, Status status) override {
    if (auto t = table_.lock()) (void)t->end_local_offer(transfer_id, std::move(status));
  }
  void cancel(const std::string& transfer_id) override {
    if (auto t = table_.lock()) (void)t->cancel(transfer_id);
  }

 private:
  std::weak_ptr<TransferTable> table_;
};

}  // namespace

// Registers an empty offer and starts preparing its files; the returned handle carries the new id
// and is what the caller waits on. The manifest and sources arrive later through
// store_prepared_offer.
LocalOfferHandle start_local_offer(const std::shared_ptr<TransferTable>& table, PreparationSource files,
                                   OfferCompletion completion) {
  std::string id = table->new_upload_id();
  data::DataLease lease;
  table->progress().begin(id, TransferDirection::upload);
  LocalOffer offer;
  // The offer and the preparation get copies of one lease, so ending the offer's lease also
  // reaches the preparation.
  offer.lease = lease;
  offer.completion = std::move(completion);
  // Must come before the preparation starts, since store_prepared_offer refuses an id it cannot
  // find among the offers.
  table->insert_local_offer(id, std::move(offer));
  auto admission = data::begin_data_operation();
  return start_file_preparation(table->runtime(), std::move(files), std::move(id), std::move(admission),
                                std::make_shared<TablePreparation>(table), std::move(lease));
}

// Gives one of three answers: a stored offer, a newly started one to wait for, or a status saying
// why there is neither. The first request for a drag takes its files and starts the preparation, a
// second one during the preparation gets failed_precondition, and one after store_copied_offer
// gets the same stored offer back.
OfferCopiedFilesResult offer_copied_files(data::DragTable& state, const std::shared_ptr<TransferTable>& table,
                                          const std::string& drag_id) {
  std::vector<std::string> files;
  OfferCompletion completion;
  data::DataLease lease;
  {
    std::lock_guard lock(state.mu);
    auto it = state.drags.find(drag_id);
    if (it == state.drags.end()) return data::new_status(data::Code::not_found, "no such drag");
    auto& entry = it->second;
    // Tested before files_taken, which stays true after the offer is stored; the other order would
    // refuse each repeated request.
    if (entry.file_offer) {
      if (!entry.lease.is_active()) return data::new_status(data::Code::cancelled, "the drag ended");
      return ReadyOffer{*entry.file_offer};
    }
    if (entry.files_taken) return data::new_status(data::Code::failed_precondition, "the files are being prepared");
    if (!entry.pending_files) return data::new_status(data::Code::not_found, "no copied files were offered");
    files = std::move(*entry.pending_files);
    entry.pending_files.reset();
    // Set under the same lock that empties pending_files, so two concurrent requests cannot both
    // start an offer for the same files.
    entry.files_taken = true;
    completion = entry.completion;
    lease = entry.lease;
  }
  if (!table) return data::new_status(data::Code::failed_precondition, "the session offers no file transfers");
  auto handle = start_local_offer(table, ChosenPaths{std::move(files)}, std::move(completion));
  {
    // The lock was released while the offer was started, so the drag may have gone meanwhile; then
    // the new offer is cancelled instead of being left without an owner.
    std::lock_guard lock(state.mu);
    if (auto it = state.drags.find(drag_id); it != state.drags.end()) {
      // Recorded so that store_copied_offer can tell whether the finished offer belongs to the
      // drag now held under this id.
      it->second.started_id = handle.transfer_id();
      return StartedOffer{std::move(handle), std::move(lease)};
    }
    (void)table->cancel(handle.transfer_id());
  }
  return data::new_status(data::Code::cancelled, "the drag ended");
}

// Keeps a finished offer in its drag's entry for later requests. If the drag is gone or its
// started_id differs, the offer is cancelled in the table, as no entry would hold it.
void store_copied_offer(data::DragTable& state, TransferTable* table, const std::string& drag_id,
                        const pb::FileTransferOffer& offer) {
  std::lock_guard lock(state.mu);
  auto it = state.drags.find(drag_id);
  // A newer drag under the same id did not start this offer.
  if (it != state.drags.end() && it->second.started_id == offer.transfer_id) {
    it->second.file_offer = offer;
    return;
  }
  if (table) (void)table->cancel(offer.transfer_id);
}

base::Task<base::Result<pb::FileTransferOffer, Status>> drag_files_offer(std::shared_ptr<data::DragTable> state,
                                                                        std::weak_ptr<TransferTable> weak,
                                                                        std::string drag_id) {
  // This strong reference lives as long as the coroutine, so the table stays alive until the wait
  // is over.
  auto table = weak.lock();
  auto answer = offer_copied_files(*state, table, drag_id);
  if (auto* ready = std::get_if<ReadyOffer>(&answer)) co_return std::move(ready->offer);
  if (auto* failed = std::get_if<Status>(&answer)) co_return base::make_unexpected(std::move(*failed));
  auto& started = std::get<StartedOffer>(answer);
  // Copied before the handle is moved into the wait, because the cancel below still needs the id.
  const std::string id = started.handle.transfer_id();
  // The lease comes first in the race, so index 0 means the drag ended and index 1 carries the
  // preparation's result.
  auto raced = co_await base::race(base::RaceStart::in_order, started.lease.cancelled(),
                                   LocalOfferHandle::wait(std::move(started.handle)));
  if (raced.index() == 0) {
    // The drag's end drops the wait; a wait that got the offer as it lost
    // disarmed the handle, so the offer is cancelled here (once either way).
    if (table) (void)table->cancel(id);
    co_return base::make_unexpected(data::new_status(data::Code::cancelled, "the drag ended"));
  }
  auto& prepared = std::get<1>(raced);
  if (!prepared) co_return base::make_unexpected(std::move(prepared.error()));
  store_copied_offer(*state, table.get(), drag_id, *prepared);
  co_return std::move(*prepared);
}

namespace {

// Holds both tables weakly, so handing it to a session extends neither lifetime; a request after
// the drag state is gone is answered with not_found.
class TableDragOffers final : public data::DragFileOffers {
 public:
  TableDragOffers(std::weak_ptr<TransferTable> table, std::weak_ptr<data::DragTable> state)
      : table_(std::move(table)), state_(std::move(state)) {}

  base::Task<base::Result<pb::FileTransferOffer, Status>> files_of(std::string drag_id) override {
    auto state = state_.lock();
    if (!state) co_return base::make_unexpected(data::new_status(data::Code::not_found, "no such drag"));
    co_return co_await drag_files_offer(std::move(state), table_, std::move(drag_id));
  }

 private:
  std::weak_ptr<TransferTable> table_;
  std::weak_ptr<data::DragTable> state_;
};

}  // namespace

std::shared_ptr<data::DragFileOffers> table_drag_offers(std::weak_ptr<TransferTable> table,
                                                        std::weak_ptr<data::DragTable> state) {
  return std::make_shared<TableDragOffers>(std::move(table), std::move(state));
}

// Attaches the dropped paths and the drop's answer to an existing drag entry, then asks for its
// files as a session request would. The entry must already be in the map; otherwise the drop is
// reported as cancelled.
base::Task<base::Result<pb::FileTransferOffer, Status>> offer_dropped_files(
    std::shared_ptr<data::DragTable> state, std::shared_ptr<TransferTable> table, std::string drag_id,
    std::vector<std::string> paths, std::shared_ptr<DragCompletion> completion) {
  {
    std::lock_guard lock(state->mu);
    auto it = state->drags.find(drag_id);
    if (it == state->drags.end()) {
      co_return base::make_unexpected(data::new_status(data::Code::cancelled, "the drag ended"));
    }
    // The paths, the completion and the abandon callback are set under one lock, so whoever takes
    // the files also finds the completion that goes with them.
    it->second.pending_files = std::move(paths);
    it->second.completion = drag_offer_completion(completion, nullptr);
    // Refuses only a drop still without a verdict; one already accepted keeps waiting for its
    // effect.
    it->second.abandon = [completion] { completion->settle(DropOutcome::refused, kNoEffectYet, true); };
  }
  co_return co_await drag_files_offer(std::move(state), table, std::move(drag_id));
}

// Ends every drag in the map at once. Later lookups find an empty map, so an offer still being
// prepared is cancelled when it tries to store itself.
void abandon_pending_deliveries(data::DragTable& state) {
  std::unordered_map<std::string, data::LocalDrag> drags;
  {
    std::lock_guard lock(state.mu);
    drags.swap(state.drags);
  }
  // Runs on the swapped-out copy with the lock released, because an abandon callback can reach the
  // drop's sink, which is outside code that must not run under the map's lock.
  for (auto& [id, drag] : drags) {
    drag.lease.cancel();
    if (drag.abandon) drag.abandon();
  }
}

// Makes a complete offer in one step from entries whose sources are already known. On a manifest
// error nothing has been registered and the completion is not called, so the caller learns of it
// from the return value alone.
base::Result<pb::FileTransferOffer, Status> offer_prepared_files(TransferTable& table,
                                                                  std::vector<PreparedEntry> entries,
                                                                  OfferCompletion completion) {
  std::string id = table.new_upload_id();
  auto manifest = build_local_offer(id, entries);
  if (!manifest) return base::make_unexpected(data::new_status(data::Code::invalid_argument, manifest.error()));
  table.progress().begin_prepared({manifest->offer(), manifest->entries()}, TransferDirection::upload,
                                  TransferPhase::waiting);
  LocalOffer offer;
  // Moves the entries away, so it has to follow build_local_offer, which reads them for the
  // manifest.
  offer.sources = index_file_sources(std::move(entries));
  offer.manifest = *manifest;
  offer.completion = std::move(completion);
  table.insert_local_offer(id, std::move(offer));
  return manifest->offer();
}

// The two layers of the result differ: an empty optional means the lease had ended and no offer
// was made, while an error inside it means the entries were refused.
std::optional<base::Result<pb::FileTransferOffer, Status>> prepare_copy_offer(const data::DataLease& lease,
                                                                              std::vector<PreparedEntry> entries,
                                                                              TransferTable& table,
                                                                              OfferCompletion completion) {
  return lease.keep_if_active(
      [&] { return offer_prepared_files(table, std::move(entries), std::move(completion)); });
}

// Pairs each entry with the source it is read from. A null list gives an empty result, and the
// first failed lookup discards the pairs gathered so far and returns its error.
base::Result<std::vector<PreparedEntry>, Status> collect_file_entries(
    const std::shared_ptr<const std::vector<pb::FileEntry>>& entries, const SourceLookup& lookup) {
  std::vector<PreparedEntry> out;
  if (!entries) return out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    PreparedEntry prepared{e, nullptr};
    // Entries of other types keep a null source and are never looked up.
    if (e.type == pb::FileEntryType{1}) {
      auto source = lookup(e.file_id);
      if (!source) return base::make_unexpected(std::move(source.error()));
      prepared.source = std::move(*source);
    }
    out.push_back(std::move(prepared));
  }
  return out;
}

}  // namespace desktop::session::filetransfer
