/*
 * Closes a download towards the session once the local target has said what it took. The two
 * delivery tasks turn that answer into a set of skipped ids, taken from what was read or from
 * names given, and both end in complete_delivery, which checks the stored files before it sends
 * the result. The claim that closes an offer is shared with cancel_download, so only one of them
 * speaks for it.
 */
#include "desktop/session/filetransfer/download/delivery.h"

#include <optional>
#include <utility>

#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

namespace {

using Outcome = base::Result<void, Status>;

base::unexpected<Status> fail(Code code, const char* text) {
  return base::make_unexpected(data::new_status(code, text));
}

// A failure goes to the session first and then on to the caller unchanged; the outcome of that
// sending is dropped, so it cannot hide the first error.
template <typename T>
base::Task<base::Result<T, Status>> reported(std::shared_ptr<RemoteOffer> offer, base::Result<T, Status> r) {
  if (!r) (void)co_await send_transfer_result(offer, r.error());
  co_return r;
}

}  // namespace

base::Task<Outcome> complete_delivery(std::shared_ptr<RemoteOffer> offer, FileIds skipped) {
  if (offer->finished()) co_return Outcome{};
  if (!offer->lease().is_active()) co_return base::make_unexpected(offer->transfer_failure());
  auto manifest = co_await fetch_manifest_and_report(offer);
  if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));

  // Entries that are not files hold no content and pass. With a stored, b still loading and c
  // skipped, a passes and b ends the check with false; a missing slot or a recorded failure counts
  // like b.
  const bool verified = offer->with_stored_files([&](const auto& files) {
    for (const auto e : manifest->entries()) {
      if (!e.is_file() || skipped.contains(e.file_id())) continue;
      auto it = files.find(std::string(e.file_id()));
      if (it == files.end() || !std::holds_alternative<SharedContent>(it->second->snapshot_result())) return false;
    }
    return true;
  });
  if (!verified) co_return fail(Code::failed_precondition, "the chosen files have not all been verified");

  if (auto confirmed = co_await ensure_choice_confirmed(offer); !confirmed) co_return confirmed;
  auto table = offer->table();
  if (!table) co_return fail(Code::unavailable, kConnectionEnded);
  // Claimed after the last wait before the send, so a failed check or confirmation leaves the
  // offer open. A delivery that loses the claim sends no second result.
  if (!offer->claim_closed()) co_return Outcome{};

  pb::FileTransferResult result;
  result.transfer_id = offer->transfer_id();
  for (const auto e : manifest->entries()) {
    (skipped.contains(e.file_id()) ? result.skipped_file_ids : result.file_ids).emplace_back(e.file_id());
  }
  result.last_part = true;
  pb::FileTransferMessage message;
  message.message = std::move(result);
  if (auto sent = co_await table->send_control(std::move(message)); !sent) {
    // The session never got the result: the transfer did not complete.
    Status failure = offer->record_failure(std::move(sent.error()));
    table->progress().set_phase(offer->transfer_id(), TransferPhase::failed, failure.message);
    offer->lease().cancel();
    co_return base::make_unexpected(std::move(failure));
  }
  offer->mark_finished();

  // A skipped file may still have readers in wait_stored_file; a recorded result ends their wait.
  offer->with_stored_files([&](const auto& files) {
    for (const auto& id : skipped) {
      auto it = files.find(id);
      if (it != files.end()) it->second->store_result(data::new_status(Code::cancelled, "the target skipped this file"));
    }
  });
  table->progress().set_skipped(ManifestView{manifest->offer(), manifest->entries()},
                                filetransfer::FileIdSet(skipped.begin(), skipped.end()));
  table->progress().set_phase(offer->transfer_id(), TransferPhase::complete, std::nullopt);
  co_return Outcome{};
}

base::Task<Outcome> deliver_started_files(std::shared_ptr<RemoteOffer> offer, DeliveryMode mode) {
  // The coroutine reaches its captures through run itself, so run must stay in this frame until
  // the await below is over.
  auto run = [&]() -> base::Task<Outcome> {
    auto manifest = co_await fetch_manifest_and_report(offer);
    if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
    FileIds skipped;
    for (const auto e : manifest->entries()) {
      if (mode == DeliveryMode::none) {
        skipped.emplace(e.file_id());
        continue;
      }
      if (!e.is_file()) continue;
      const std::string file_id(e.file_id());
      auto stored = offer->find_stored_file(file_id);
      // A slot exists once somebody resolved the file. A 10-byte file with an unstarted slot is
      // skipped, while an empty one is kept and downloaded below; without a slot both are skipped.
      // Directories never get here and count as taken.
      if (!stored || (!stored->started() && e.size_bytes() != 0)) {
        skipped.insert(file_id);
        continue;
      }
      auto resolved = resolve_offered_file(offer, file_id);
      if (!resolved) co_return base::make_unexpected(std::move(resolved.error()));
      // An empty file that was never read is created by its download.
      auto done = e.size_bytes() == 0 ? co_await download_file(std::move(*resolved))
                                    : co_await wait_stored_file(std::move(*resolved));
      if (!done) co_return base::make_unexpected(std::move(done.error()));
    }
    co_return co_await complete_delivery(offer, std::move(skipped));
  };
  co_return co_await reported(offer, co_await run());
}

base::Task<Outcome> deliver_with_skipped_names(std::shared_ptr<RemoteOffer> offer, std::vector<std::string> names) {
  auto run = [&]() -> base::Task<Outcome> {
    auto manifest = co_await fetch_manifest_and_report(offer);
    if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
    FileIds skipped(names.begin(), names.end());
    // A repeated id shrinks the set: the names a, a give one id against two names and are refused,
    // as is an id the manifest lacks.
    bool valid = skipped.size() == names.size();
    for (const auto& id : names) valid = valid && manifest->entry(id).has_value();
    if (!valid) co_return fail(Code::invalid_argument, "the native skipped selection is invalid");
    co_return co_await complete_delivery(offer, std::move(skipped));
  };
  co_return co_await reported(offer, co_await run());
}

}  // namespace desktop::session::filetransfer::download
