/*
 * Keeps the offers the session made to this side, by transfer id, and the file choices still
 * waiting for its confirmation. The table holds offers weakly: whoever registered or found one
 * keeps it alive, and its end comes back through offer_ended, which bars the id from being
 * registered again. Handles and replies are released outside the mutexes, because their end can
 * lead back into the table. Where both offer mutexes are needed, offers_mu_ is taken before
 * ended_mu_. Once an offer is bound to a manifest, its files resolve to shared StoredFile slots.
 */
#include "desktop/session/filetransfer/download/download_table.h"

#include <utility>

#include "base/task.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

namespace {

base::unexpected<Status> fail(Code code, const char* text) {
  return base::make_unexpected(data::new_status(code, text));
}

// What makes a repeated announcement the same offer; bind_copied_manifest holds a manifest to the
// same four fields.
bool same_offer(const pb::FileTransferOffer& a, const pb::FileTransferOffer& b) {
  return a.transfer_id == b.transfer_id && a.total_size_bytes == b.total_size_bytes &&
         a.destination_directory == b.destination_directory && a.entry_count == b.entry_count;
}

ManifestView view_of(const FileManifest& m) { return ManifestView{m.offer(), m.entries()}; }

}  // namespace

// The table has to be owned by a shared_ptr, since it hands out weak_from_this and
// shared_from_this.
std::shared_ptr<DownloadTable> DownloadTable::create(DownloadTableParts parts) {
  return std::make_shared<DownloadTable>(PassKey{}, std::move(parts));
}

DownloadTable::DownloadTable(PassKey, DownloadTableParts parts)
    : parts_(std::move(parts)), storage_(parts_.storage) {}

// Returns the one live record for a transfer id. A repeat gets the existing record if strict is
// off and the offer and clipboard flag are equal; with strict on, any repeat of a live id is
// refused. The caller must keep the returned handle, as the table's own does not hold the offer.
base::Result<std::shared_ptr<RemoteOffer>, Status> DownloadTable::register_remote_offer(const pb::FileTransferOffer& offer,
                                                                                 bool clipboard, bool strict,
                                                                                 bool shown) {
  // Declared before the lock: should this be the offer's last handle, its
  // end takes the lock again.
  std::shared_ptr<RemoteOffer> existing;
  std::shared_ptr<RemoteOffer> made;
  {
    // Held for every check, so no other registration of the id slips in.
    std::lock_guard lock(offers_mu_);
    auto it = offers_.find(offer.transfer_id);
    // A handle can have expired while its offer's end still waits for this lock; the entry then
    // counts as absent and may be replaced below.
    if (it != offers_.end()) existing = it->second.weak.lock();
    if (existing) {
      if (!strict && same_offer(existing->offer(), offer) && existing->clipboard() == clipboard) return existing;
      return fail(static_cast<Code>(6), "the transfer offer changed");
    }
    if (parts_.control_ended()) return fail(Code::unavailable, kFileChannelEnded);
    bool ended = parts_.is_ended(offer.transfer_id);
    if (!ended) {
      std::lock_guard ended_lock(ended_mu_);
      ended = ended_.contains(offer.transfer_id);
    }
    if (ended) return fail(Code::cancelled, "the transfer ended");
    if (offer.transfer_id.empty() || offer.entry_count == 0 || !offer.destination_directory.empty()) {
      return fail(Code::invalid_argument, "the file offer is malformed");
    }
    if (parts_.is_local_offer(offer.transfer_id)) {
      return fail(static_cast<Code>(6), "the transfer id belongs to a local offer");
    }
    made = std::make_shared<RemoteOffer>(offer, clipboard, weak_from_this());
    // The raw pointer is there to be compared in offer_ended, when the weak handle may no longer
    // lock.
    offers_[offer.transfer_id] = OfferHandle{made, made.get()};
  }
  if (shown) parts_.progress.begin(offer.transfer_id, TransferDirection::download);
  return made;
}

std::shared_ptr<RemoteOffer> DownloadTable::find_offer(const std::string& transfer_id) const {
  std::lock_guard lock(offers_mu_);
  auto it = offers_.find(transfer_id);
  return it == offers_.end() ? nullptr : it->second.weak.lock();
}

std::optional<Binding> DownloadTable::lookup_download(const std::string& transfer_id) const {
  auto offer = find_offer(transfer_id);
  if (!offer) return std::nullopt;
  return offer->binding().get();
}

// True only for the call that ended the offer. It changes this side alone; cancel_transfer also
// tells the session.
bool DownloadTable::cancel_download(const std::string& transfer_id) {
  auto offer = find_offer(transfer_id);
  // An offer whose result went out, or that was cancelled before, is over:
  // the session hears of it once.
  if (!offer || offer->finished() || !offer->claim_closed()) return false;
  // Recorded before the lease is cancelled: run_file_download wakes on the lease and reads the
  // offer's failure at once.
  offer->record_failure(data::new_status(Code::cancelled, kTransferEnded));
  offer->lease().cancel();
  parts_.progress.set_phase(transfer_id, TransferPhase::cancelled, std::nullopt);
  return true;
}

bool DownloadTable::cancel_transfer(const std::string& transfer_id) {
  if (!cancel_download(transfer_id)) return false;
  // The detached task gets its own handle to the table, which may otherwise go before the message
  // is sent.
  base::spawn_detached(parts_.executor, send_transfer_cancel(shared_from_this(), transfer_id));
  return true;
}

void DownloadTable::close_downloads() {
  {
    // Every waiting asker sees its reply dropped.
    std::unordered_map<std::uint64_t, PendingConfirmation> dropped;
    // Destroyed before dropped, so the replies end with the mutex free; a woken asker takes it
    // again in forget_confirmation.
    std::lock_guard lock(confirm_mu_);
    dropped.swap(confirmations_);
  }
  std::vector<std::shared_ptr<RemoteOffer>> live;
  {
    // Strong handles are gathered here and used after the lock, since releasing an offer's last
    // one leads to offer_ended, which takes the same mutex.
    std::lock_guard lock(offers_mu_);
    for (auto& [id, handle] : offers_) {
      if (auto offer = handle.weak.lock()) live.push_back(std::move(offer));
    }
    // With the map empty, offer_ended returns early for these offers and does not overwrite the
    // phases set below.
    offers_.clear();
  }
  for (auto& offer : live) {
    offer->mark_closed();
    if (!offer->finished()) {
      offer->record_failure(data::new_status(Code::unavailable, kConnectionEnded));
      offer->lease().cancel();
    }
  }
  // The final phases are set before close_changes. A transfer whose files are all verified counts
  // as complete even though the connection went.
  for (const auto& entry : parts_.progress.snapshot()) {
    if (all_files_verified(entry)) {
      parts_.progress.set_phase(entry.transfer_id, TransferPhase::complete, std::nullopt);
    } else {
      parts_.progress.set_phase(entry.transfer_id, TransferPhase::failed, std::string(kDisconnectedText));
    }
  }
  parts_.progress.close_changes();
  // The offers' last handles may go here: being closed, they send nothing.
  live.clear();
}

// Must run before the request is sent, or a quick answer would find no slot and be ignored. An
// earlier asker under the same id loses its slot, and its reply is dropped once the lock is
// released.
base::ReplyReceiver<ChoiceReply> DownloadTable::await_confirmation(std::uint64_t request_id, std::string transfer_id,
                                                                   std::unordered_set<std::string> chosen) {
  auto [tx, rx] = base::reply_channel<ChoiceReply>();
  std::optional<PendingConfirmation> replaced;
  {
    std::lock_guard lock(confirm_mu_);
    auto& slot = confirmations_[request_id];
    replaced.emplace(std::move(slot));
    slot = PendingConfirmation{std::move(transfer_id), std::move(chosen), std::move(tx)};
  }
  return std::move(rx);
}

// Called on each way out of confirm_file_choice after registration, so finding nothing is normal:
// the answer has already taken the slot.
void DownloadTable::forget_confirmation(std::uint64_t request_id) {
  std::optional<PendingConfirmation> gone;
  std::lock_guard lock(confirm_mu_);
  auto it = confirmations_.find(request_id);
  if (it == confirmations_.end()) return;
  gone.emplace(std::move(it->second));
  confirmations_.erase(it);
}

// Takes the slot out under the lock, so one answer settles a request, and then compares without
// it. A matching answer leaves outcome at its default, which the asker receives as success.
void DownloadTable::confirm_download_choice(const pb::FileTransferResponse& response) {
  std::optional<PendingConfirmation> pending;
  {
    std::lock_guard lock(confirm_mu_);
    auto it = confirmations_.find(response.request_id);
    if (it == confirmations_.end()) return;  // late or unknown answers are ignored
    pending.emplace(std::move(it->second));
    confirmations_.erase(it);
  }
  ChoiceReply outcome;
  if (response.transfer_id != pending->transfer_id) {
    outcome = fail(Code::data_loss, "the file confirmation changed transfer");
  } else if (response.error) {
    outcome = base::make_unexpected(*response.error);
  } else {
    // Equal sizes, known ids and no repeats together mean equal sets, in whatever order. For the
    // choice a, b the answer b, a passes; a, a has the right size but fails at the second insert.
    std::unordered_set<std::string> seen;
    bool same = response.file_ids.size() == pending->chosen.size();
    for (const auto& id : response.file_ids) {
      if (!same) break;
      same = pending->chosen.contains(id) && seen.insert(id).second;
    }
    if (!same) outcome = fail(Code::data_loss, "the file confirmation changed selection");
  }
  pending->reply.send(std::move(outcome));
}

void DownloadTable::offer_ended(const RemoteOffer* offer, bool closed) {
  std::lock_guard lock(offers_mu_);
  auto it = offers_.find(offer->transfer_id());
  if (it == offers_.end() || it->second.record != offer) return;  // a newer offer keeps its entry
  offers_.erase(it);
  {
    std::lock_guard ended(ended_mu_);
    ended_.insert(offer->transfer_id());
  }
  parts_.offer_ended(offer->transfer_id());
  // An offer dropped before a result or a cancel closed it is shown as cancelled.
  if (!closed) parts_.progress.set_phase(offer->transfer_id(), TransferPhase::cancelled, std::nullopt);
}

// Finds the slot that all readers of one file share, making it on first use, so that mark_started
// lets only one download run.
base::Result<ResolvedFile, Status> resolve_offered_file(const std::shared_ptr<RemoteOffer>& offer,
                                                        const std::string& file_id) {
  auto binding = offer->binding().get();
  if (!binding) return fail(Code::failed_precondition, "the manifest is not ready");
  auto entry = binding->manifest.entry(file_id);
  if (!entry || !entry->is_file()) return fail(Code::not_found, "the regular file was not offered");
  return offer->with_stored_files([&](auto& files) -> base::Result<ResolvedFile, Status> {
    auto it = files.find(file_id);
    const bool stored = it != files.end() && std::holds_alternative<SharedContent>(it->second->snapshot_result());
    // A stored file stays readable after its offer ended. Otherwise the call fails here, before
    // the lookup below could add a slot nobody would fill.
    if (!stored && !offer->live()) return base::make_unexpected(offer->transfer_failure());
    auto& slot = files[file_id];
    if (!slot) slot = std::make_shared<StoredFile>();
    return ResolvedFile{entry->to_proto(), offer, slot};
  });
}

base::Result<void, Status> bind_copied_manifest(RemoteOffer& offer, const FileManifest& manifest,
                                                std::shared_ptr<const void> reference) {
  if (!offer.live()) return base::make_unexpected(offer.transfer_failure());
  const auto& m = manifest.offer();
  const auto& o = offer.offer();
  if (m.total_size_bytes != o.total_size_bytes || m.entry_count != o.entry_count || m.transfer_id != o.transfer_id ||
      m.destination_directory != o.destination_directory) {
    return fail(Code::data_loss, "the copied file reference metadata changed");
  }
  // The binding can be set once; it keeps the reference together with the manifest.
  if (!offer.binding().try_set(Binding{manifest, std::move(reference)})) {
    return fail(static_cast<Code>(6), "the file manifest is already bound");
  }
  auto table = offer.table();
  if (!table) return fail(Code::unavailable, kConnectionEnded);
  table->progress().set_manifest(view_of(manifest));
  return {};
}

base::Result<std::shared_ptr<RemoteOffer>, Status> register_copied_offer(DownloadTable& table,
                                                                         const pb::FileTransferOffer& offer,
                                                                         const FileManifest& manifest,
                                                                         std::shared_ptr<const void> reference) {
  // Strict, so a copied reference gets a record of its own or is refused, never one already in
  // use.
  auto remote = table.register_remote_offer(offer, true, true);
  if (!remote) return remote;
  if (auto bound = bind_copied_manifest(**remote, manifest, std::move(reference)); !bound) {
    return base::make_unexpected(std::move(bound.error()));
  }
  return remote;
}

}  // namespace desktop::session::filetransfer::download
