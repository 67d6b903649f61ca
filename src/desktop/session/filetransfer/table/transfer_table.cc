/*
 * Takes local offers from registration to their end and sends control messages to the session. An
 * ending offer is first taken out of the map under local_mu_, so one caller alone gets it; its
 * lease, progress and completion are dealt with after that lock is released. A cancel that finds
 * no local offer goes on to the download side. Notices to the session run as detached tasks, which
 * write through serve_file_channel, where the control lock is taken anew for each part.
 */
#include "desktop/session/filetransfer/table/transfer_table.h"

#include "base/task.h"

#include <utility>

#include "base/clock.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/framing.h"

namespace desktop::session::filetransfer {

namespace {

constexpr const char* kTransferCancelled = "the transfer was cancelled";
constexpr const char* kCopySuperseded = "the copy was superseded";
constexpr const char* kFileChannelEnded = "the file channel ended";

// Code 1 gives cancelled and every other code gives failed: a status with code 14, for example,
// ends the transfer as failed.
TransferPhase ending_phase(const Status& status) {
  return status.code == static_cast<std::int32_t>(data::Code::cancelled) ? TransferPhase::cancelled
                                                                         : TransferPhase::failed;
}

}  // namespace

std::shared_ptr<TransferTable> TransferTable::create(base::Executor runtime,
                                                     std::shared_ptr<transport::Connection> connection,
                                                     transport::ChannelSender control, TransferProgress progress) {
  return std::make_shared<TransferTable>(PassKey{}, std::move(runtime), std::move(connection), std::move(control),
                                         std::move(progress));
}

TransferTable::TransferTable(PassKey, base::Executor runtime, std::shared_ptr<transport::Connection> connection,
                             transport::ChannelSender control, TransferProgress progress)
    : runtime_(std::move(runtime)),
      connection_(std::move(connection)),
      progress_(std::move(progress)),
      control_(std::move(control)) {}

std::string TransferTable::new_upload_id() {
  // Each pass takes a new number, so two callers never get the same id. If the session already
  // holds an offer called "upload-3", number 3 is spent and the next pass tries "upload-4".
  for (;;) {
    std::string id = "upload-" + std::to_string(take_number());
    if (auto side = download_side(); side && side->holds_offer(id)) continue;
    {
      std::lock_guard lock(local_mu_);
      if (local_offers_.contains(id)) continue;
    }
    return id;
  }
}

void TransferTable::mark_ended(const std::string& transfer_id) {
  std::lock_guard lock(ended_mu_);
  ended_.insert(transfer_id);
}

bool TransferTable::is_ended(const std::string& transfer_id) const {
  std::lock_guard lock(ended_mu_);
  return ended_.contains(transfer_id);
}

base::Result<std::optional<pb::FileTransferMessage>, vft::TransferError> TransferTable::join_part(
    pb::FileTransferMessage message, const vft::FileManifest* manifest) {
  auto now = base::clock_of(runtime_).now();
  std::lock_guard lock(parts_mu_);
  return vft::join_control_parts(pending_parts_, std::move(message), manifest, now);
}

void TransferTable::drop_pending_parts(const std::string& transfer_id) {
  // A cancel passing through the joiner takes every pending part of its transfer.
  pb::FileTransferMessage cancel;
  cancel.set_cancel().transfer_id = transfer_id;
  (void)join_part(std::move(cancel), nullptr);
}

std::optional<TransferTable::ContentChannelSlot> TransferTable::take_content_channel() {
  // fetch_add returns the count before the add. With 63 slots out it returns 63 and the 64th slot
  // is granted; the next caller sees 64 and takes its own add back. Callers racing at the limit
  // can push the count above 64 for a moment, which may refuse a slot but never grants one too
  // many.
  if (content_channels_->fetch_add(1) >= kMaxContentChannels) {
    content_channels_->fetch_sub(1);
    return std::nullopt;
  }
  // The slot shares ownership of the counter, so it can still give its place back after the table
  // is gone.
  return ContentChannelSlot(content_channels_);
}

void TransferTable::reset_pending_parts() {
  std::lock_guard lock(parts_mu_);
  pending_parts_ = vft::ControlPartJoiner();
}

void TransferTable::insert_local_offer(const std::string& transfer_id, LocalOffer offer) {
  std::lock_guard lock(local_mu_);
  local_offers_.insert_or_assign(transfer_id, std::move(offer));
}

bool TransferTable::end_local_offer(const std::string& transfer_id, Status status) {
  // Runs before the offer leaves the map, so a thread that finds the offer gone through this
  // method already sees its id as ended. As cancel tries this method first, the id of a download
  // is recorded here too.
  mark_ended(transfer_id);
  drop_pending_parts(transfer_id);
  std::optional<LocalOffer> offer;
  {
    std::lock_guard lock(local_mu_);
    // Finding and removing are one step under the lock. When two threads end the same id, the
    // second gets an empty node and returns false, so the completion is called at most once.
    auto node = local_offers_.extract(transfer_id);
    if (node.empty()) return false;
    offer.emplace(std::move(node.mapped()));
  }
  offer->lease.cancel();
  // The completion and the operation guard are moved out so that the rest of the offer, its
  // sources and manifest included, is destroyed before the completion runs. The guard is held
  // until the completion has returned.
  OfferCompletion completion = std::move(offer->completion);
  std::optional<data::DataOperationGuard> operation = std::move(offer->operation);
  offer.reset();
  // Has to come before the completion call, which moves the status away. It also lets the
  // completion find the final phase already set.
  progress_.set_phase(transfer_id, ending_phase(status), status.message);
  if (completion) completion(base::make_unexpected(std::move(status)));
  operation.reset();
  return true;
}

bool TransferTable::cancel(const std::string& transfer_id) {
  // A false return means that neither side had a live transfer of this id, as on a second cancel;
  // then no notice is sent.
  if (!end_local_offer(transfer_id, data::new_status(data::Code::cancelled, kTransferCancelled))) {
    auto side = download_side();
    if (!side || !side->cancel_download(transfer_id)) return false;
  }
  progress_.set_phase(transfer_id, TransferPhase::cancelled, std::nullopt);
  spawn_cancel_notice(transfer_id);
  return true;
}

void TransferTable::supersede_copy(const std::string& transfer_id) {
  std::optional<LocalOffer> offer;
  {
    std::lock_guard lock(local_mu_);
    auto it = local_offers_.find(transfer_id);
    // The flag is tested and the offer removed under one lock, so a choice granted through
    // with_local_offers cannot slip in between. The id is marked ended only after this test,
    // because an offer that keeps running must not count as ended.
    if (it == local_offers_.end() || it->second.choice_granted) return;
    offer.emplace(std::move(it->second));
    local_offers_.erase(it);
  }
  mark_ended(transfer_id);
  drop_pending_parts(transfer_id);
  offer->lease.cancel();
  OfferCompletion completion = std::move(offer->completion);
  // No operation guard is kept back as in end_local_offer: it dates from the first granted choice,
  // and an offer with that flag set has already returned above.
  offer.reset();
  progress_.set_phase(transfer_id, TransferPhase::cancelled, std::nullopt);
  if (completion) completion(base::make_unexpected(data::new_status(data::Code::cancelled, kCopySuperseded)));
  spawn_cancel_notice(transfer_id);
}

base::Result<std::vector<PreparedEntry>, Status> TransferTable::lookup_local_offer_entries(
    const std::string& transfer_id) {
  std::lock_guard lock(local_mu_);
  auto it = local_offers_.find(transfer_id);
  if (it == local_offers_.end()) {
    return base::make_unexpected(data::new_status(data::Code::not_found, "the files are no longer offered"));
  }
  if (!it->second.manifest) {
    return base::make_unexpected(data::new_status(data::Code::failed_precondition, "the file manifest is not ready"));
  }
  // The entries are copied out under the lock, so the caller can use them after the offer has
  // ended.
  std::vector<PreparedEntry> out;
  out.reserve(it->second.manifest->entries().size());
  for (const auto e : it->second.manifest->entries()) {
    auto s = it->second.sources.find(std::string(e.file_id()));
    // An entry without a source, such as a directory, is still listed, with a null source.
    out.push_back(PreparedEntry{e.to_proto(), s == it->second.sources.end() ? nullptr : s->second});
  }
  return out;
}

void TransferTable::handle_transfer_command(TransferCommand command) {
  // Every table numbers its uploads from 1, so a command meant for another generation could name a
  // live transfer here by chance.
  if (command.generation != progress_.generation()) return;
  if (command.dismiss) {
    progress_.dismiss(command.transfer_id);
  } else {
    (void)cancel(command.transfer_id);
  }
}

void TransferTable::set_download_side(std::shared_ptr<DownloadSide> side) {
  std::lock_guard lock(side_mu_);
  downloads_ = std::move(side);
}

std::shared_ptr<DownloadSide> TransferTable::download_side() const {
  std::lock_guard lock(side_mu_);
  // Callers get their own share, so they can call the download side without side_mu_ held, and it
  // stays alive if another one is installed meanwhile.
  return downloads_;
}

void TransferTable::spawn_cancel_notice(const std::string& transfer_id) {
  // The shared pointer keeps the table alive until the detached notice is done. This needs a table
  // owned by a shared_ptr, as create() makes it.
  base::spawn_detached(runtime_, send_transfer_cancel(shared_from_this(), transfer_id));
}

base::Task<void> send_transfer_cancel(std::shared_ptr<TransferTable> table, std::string transfer_id) {
  pb::FileTransferMessage message;
  message.set_cancel().transfer_id = std::move(transfer_id);
  (void)co_await serve_file_channel(std::move(message), *table);
}

base::Task<base::Result<void, Status>> serve_file_channel(pb::FileTransferMessage message, TransferTable& table) {
  auto ended = [] { return base::make_unexpected(data::new_status(data::Code::unavailable, kFileChannelEnded)); };
  // The ids must be taken out before the next statement moves the message into the splitter.
  auto items = vft::take_part_file_ids(message);
  vft::ControlPartSplitter splitter(std::move(message), std::move(items));
  for (;;) {
    // An error ends the send, though earlier parts may already be out; an empty result means that
    // every part has been written.
    auto part = vft::split_control_message(splitter);
    if (!part) co_return base::make_unexpected(virtualdesktop::rpc::make_rpc_status(part.error()));
    if (!*part) co_return base::Result<void, Status>{};
    // The lock is held for one part and released at the end of the pass, so parts of other
    // messages can go in between.
    auto turn = co_await table.control_lock().lock();
    const auto& channel = table.control();
    if (!channel) co_return ended();
    auto max = channel.max_message_size();
    if (!max) co_return ended();
    auto frame = transport::encode_frame(**part, *max);
    if (!frame) co_return ended();
    // Frees the part before the wait, leaving just its encoded frame in memory during the write.
    part->reset();
    if (!co_await channel.write_frame(std::move(*frame))) co_return ended();
  }
}

}  // namespace desktop::session::filetransfer
