/*
 * Decides whether the session's or the local clipboard is the current one, and what has to be done
 * about it. It sends nothing itself: calls change the state and return actions, listed in the
 * order they arose. The session's offer lives in a lease and a sequence number, the local one in a
 * slot shared under a mutex. Local content that comes before the session's snapshot has ended
 * waits, and copied files take a second step through files_prepared before they are announced.
 */
#include "desktop/session/data/clipboard/clipboard_rules.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace desktop::session::data {

namespace helpers = ::norla::proto::datatransfer;

namespace {

constexpr std::string_view kLog = "desktop_session::clipboard";

std::string joined(const std::vector<std::string>& types) {
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// An empty `mime_types` is a valid announcement: it tells the session that this sequence offers
// nothing.
dtv1::ClipboardClientMessage announcement(
    std::uint64_t sequence, std::vector<std::string> mime_types,
    std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer> file_offer = std::nullopt) {
  dtv1::ClipboardFormatList list;
  list.selection = dtv1::ClipboardSelection::Clipboard;
  list.sequence = sequence;
  list.mime_types = std::move(mime_types);
  list.file_offer = std::move(file_offer);
  dtv1::ClipboardClientMessage message;
  message.set_format_list(std::move(list));
  return message;
}

}  // namespace

ClipboardRules::ClipboardRules(std::shared_ptr<ClipboardOfferSlot> slot, bool has_transfers)
    : slot_(std::move(slot)), has_transfers_(has_transfers) {}

ClipboardActions ClipboardRules::on_server_message(const dtv1::ClipboardServerMessage& message) {
  ClipboardActions out;
  if (const auto* status = message.status()) {
    const auto access = helpers::clipboard_access(*status);
    read_allowed_ = access.read;
    write_allowed_ = access.write;
    base::log::info(kLog, "the clipboard's status", {{"read", read_allowed_}, {"write", write_allowed_}});
    if (!read_allowed_) withdraw_session_offer(out);
    // Losing write access also drops content still waiting for the snapshot's end. Getting access
    // back does not restore it; that takes another publish.
    if (!write_allowed_) {
      pending_snapshot_.reset();
      offering_.reset();
      withdraw_local_offer(out);
    }
  } else if (const auto* list = message.format_list()) {
    // Each format list is answered, including one for another selection or one that may not be
    // read.
    out.push_back(SendClipboardMessage{helpers::answer_for(*list)});
    if (list->selection == dtv1::ClipboardSelection::Clipboard) {
      withdraw_session_offer(out);
      // Lists that arrive before the snapshot's end describe what the session already had, so they
      // do not displace local content. A snapshot waiting in `pending_snapshot_` survives them and
      // is published when the end comes.
      if (snapshot_ended_) {
        // The session's content is now the newest.
        withdraw_local_offer(out);
        offering_.reset();
      }
      // Kept even without read access; takes_session_offer checks the access separately.
      session_sequence_ = list->sequence;
      if (read_allowed_) {
        // A new lease for each list, so work begun for an earlier list no longer matches in
        // takes_session_offer.
        session_lease_.emplace();
        out.push_back(StartSessionOffer{*list, *session_lease_});
      }
    }
  } else if (const auto* answer = message.format_list_response()) {
    base::log::debug(kLog, "the session answered an offer", {{"sequence", answer->sequence}});
    // A late answer to an older offer must not clear a newer one: with 5 waiting, an answer for 4
    // leaves it waiting.
    if (offering_ == answer->sequence) offering_.reset();
    if (answer->error) {
      base::log::info(kLog, "the session did not take the clipboard",
                      {{"code", answer->error->code}, {"message", answer->error->message}});
      // Only a refusal of the latest number withdraws the slot's offer, since an older refusal
      // says nothing about what is there now.
      if (answer->sequence == numbers_.latest()) withdraw_local_offer(out);
    }
  } else if (message.has_snapshot_ended()) {
    base::log::debug(kLog, "the clipboard's snapshot ended", {{"waiting", pending_snapshot_.has_value()}});
    snapshot_ended_ = true;
    // The flag is already set and the waiting snapshot is taken out as it is published, so a
    // repeated end finds nothing to publish.
    if (auto pending = std::exchange(pending_snapshot_, std::nullopt)) publish_now(std::move(*pending), out);
  }
  // Runs after all state changes of the message, so they lead to at most one report.
  report_access(out);
  return out;
}

ClipboardActions ClipboardRules::on_ended() {
  auto out = reset_channel_slot();
  // The next channel starts without access and with its snapshot still to come, so a publish in
  // between waits.
  read_allowed_ = write_allowed_ = snapshot_ended_ = false;
  report_access(out);
  return out;
}

// A result counts only if it belongs to the present list and lease and reading is still allowed;
// anything that changed while it was under way makes this false.
bool ClipboardRules::takes_session_offer(std::uint64_t sequence, const DataLease& lease) const {
  return read_allowed_ && sequence == session_sequence_ && session_lease_ && *session_lease_ == lease &&
         lease.is_active();
}

// The new local content outdates both offers, so they are withdrawn even when it cannot be offered
// itself. After the snapshot's end and without write access it is dropped, not kept for later.
ClipboardActions ClipboardRules::publish(LocalClipboard snapshot) {
  ClipboardActions out;
  withdraw_session_offer(out);
  withdraw_local_offer(out);
  offering_.reset();
  pending_snapshot_.reset();
  if (!snapshot_ended_) {
    pending_snapshot_ = std::move(snapshot);
  } else if (write_allowed_) {
    publish_now(std::move(snapshot), out);
  }
  report_access(out);
  return out;
}

ClipboardActions ClipboardRules::reset_channel_slot() {
  ClipboardActions out;
  withdraw_session_offer(out);
  withdraw_local_offer(out);
  offering_.reset();
  pending_snapshot_.reset();
  return out;
}

std::optional<std::uint64_t> ClipboardRules::unanswered_offer() const { return offering_; }

// Taking the lease out makes a second call do nothing, so callers need not check whether an offer
// exists.
void ClipboardRules::withdraw_session_offer(ClipboardActions& out) {
  if (auto lease = std::exchange(session_lease_, std::nullopt)) out.push_back(EndLease{std::move(*lease)});
}

void ClipboardRules::withdraw_local_offer(ClipboardActions& out) {
  std::optional<OfferedClipboard> taken;
  {
    // The lock covers just the exchange; the actions are built from the taken offer after it is
    // released.
    std::lock_guard lock(slot_->mu);
    taken = std::exchange(slot_->current, std::nullopt);
  }
  if (!taken) return;
  out.push_back(EndLease{std::move(taken->lease)});
  if (taken->files) out.push_back(WithdrawFiles{std::move(taken->files)});
}

void ClipboardRules::publish_now(LocalClipboard snapshot, ClipboardActions& out) {
  const std::uint64_t sequence = numbers_.next();
  OfferedClipboard offer;
  offer.sequence = sequence;
  offer.mime_types = snapshot.mime_types;
  offer.source = snapshot.source;
  offer.has_files = snapshot.files && !snapshot.files->empty();
  // Copied before `offer` is moved into the slot, because PrepareCopiedFiles needs it below.
  const DataLease lease = offer.lease;
  std::optional<OfferedClipboard> replaced;
  {
    std::lock_guard lock(slot_->mu);
    // The slot is filled before the caller gets the announcement to send, so the offer is in place
    // by the time the session learns its number.
    replaced = std::exchange(slot_->current, std::move(offer));
  }
  if (replaced) {
    out.push_back(EndLease{std::move(replaced->lease)});
    if (replaced->files) out.push_back(WithdrawFiles{std::move(replaced->files)});
  }
  offering_ = sequence;
  // Files that could not be read still use up the number: the offer just stored is withdrawn and
  // an empty list goes out under it.
  if (!snapshot.files) return report_unoffered_copied_files(sequence, snapshot.files.error(), out);
  if (!snapshot.files->empty()) {
    // Copied files travel only as a file offer of the session's transfers.
    if (!has_transfers_) {
      return report_unoffered_copied_files(
          sequence, new_status(Code::failed_precondition, "the session offers no file transfers"), out);
    }
    // No announcement yet. It follows from files_prepared, which finds the offer again by this
    // sequence.
    out.push_back(PrepareCopiedFiles{sequence, std::move(*snapshot.files), lease});
    return;
  }
  base::log::debug(kLog, "the clipboard is offered", {{"sequence", sequence}, {"formats", joined(snapshot.mime_types)}});
  out.push_back(SendClipboardMessage{announcement(sequence, std::move(snapshot.mime_types))});
}

ClipboardActions ClipboardRules::files_prepared(std::uint64_t sequence,
                                                base::Result<std::shared_ptr<CopiedFiles>, Status> prepared) {
  ClipboardActions out;
  std::optional<std::vector<std::string>> types;
  {
    std::lock_guard lock(slot_->mu);
    auto& current = slot_->current;
    // The preparation ran while other calls could change the slot, so the offer must be the same
    // one and its lease still active.
    if (current && current->sequence == sequence && current->lease.is_active()) {
      // Once stored here, the files are withdrawn together with the offer.
      if (prepared) current->files = *prepared;
      types = current->mime_types;
    }
  }
  if (!types) {
    // Withdrawn or superseded meanwhile: nothing is sent.
    if (prepared) out.push_back(WithdrawFiles{std::move(*prepared)});
    return out;
  }
  if (!prepared) {
    report_unoffered_copied_files(sequence, prepared.error(), out);
    return out;
  }
  // Added to the copied list that is announced, not to the slot's own types, and only if it is not
  // there yet.
  if (std::find(types->begin(), types->end(), "text/uri-list") == types->end()) types->push_back("text/uri-list");
  base::log::debug(kLog, "the clipboard is offered", {{"sequence", sequence}, {"formats", joined(*types)}});
  out.push_back(SendClipboardMessage{announcement(sequence, std::move(*types), (*prepared)->announced())});
  return out;
}

void ClipboardRules::report_unoffered_copied_files(std::uint64_t sequence, const Status& status,
                                                   ClipboardActions& out) {
  base::log::warn(kLog, "the copied files could not be offered",
                  {{"sequence", sequence}, {"code", status.code}, {"reason", status.message}});
  withdraw_local_offer(out);
  // The empty list carries the same sequence, so the session is told that this number has nothing
  // to fetch.
  out.push_back(SendClipboardMessage{announcement(sequence, {})});
}

void ClipboardRules::report_access(ClipboardActions& out) {
  // Writing is reported as possible only after the snapshot's end. If it is allowed earlier, the
  // report says false first and true once the end arrives.
  const ClipboardAccess now{read_allowed_, write_allowed_ && snapshot_ended_};
  // Unchanged access gives no action, so callers can report after each step without repeating
  // themselves.
  if (reported_ == now) return;
  reported_ = now;
  out.push_back(ReportAccess{now});
}

}  // namespace desktop::session::data
