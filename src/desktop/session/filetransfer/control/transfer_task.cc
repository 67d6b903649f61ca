/*
 * Opens the control channel and runs the one task that reads it, joins message parts and acts on
 * each whole message until the channel ends. The functions work on one TransferTable, which holds
 * the local offers, the download side if there is one, the pending parts and the progress.
 * answer_file_choice grants files of an offer, and a result, a cancel, a broken part or the end of
 * the task finishes it. Offers are looked up or taken out inside with_local_offers; answers and
 * completions come after that call has returned.
 */
#include "desktop/session/filetransfer/control/transfer_task.h"

#include "base/task.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "norla/proto/filetransfer/transfer_status.h"
#include "virtualdesktop/rpc/status.h"

namespace desktop::session::filetransfer {

namespace {

namespace ft = ::norla::proto::filetransfer;
namespace rpc = ::virtualdesktop::rpc;

// Goes to an offer's completion as a status message, while the progress entries get the text
// below.
constexpr const char* kConnectionEnded = "the connection ended";
// What every transfer of a closed session shows.
constexpr const char* kDisconnected = "连接已断开";

// The reference points into the message, so a caller that moves the message on has to copy the id
// first.
const std::string& transfer_id_of(const pb::FileTransferMessage& m) {
  // Static, because the reference returned for an empty message has to outlive the call.
  static const std::string none;
  switch (m.message_case()) {
    case pb::FileTransferMessage::MessageCase::kOffer: return m.offer()->transfer_id;
    case pb::FileTransferMessage::MessageCase::kRequest: return m.request()->transfer_id;
    case pb::FileTransferMessage::MessageCase::kResponse: return m.response()->transfer_id;
    case pb::FileTransferMessage::MessageCase::kCancel: return m.cancel()->transfer_id;
    case pb::FileTransferMessage::MessageCase::kResult: return m.result()->transfer_id;
    case pb::FileTransferMessage::MessageCase::kNotSet: break;
  }
  return none;
}

ManifestView view(const vft::FileManifest& m) { return {m.offer(), m.entries()}; }

// Sends the whole answer as a single part. The outcome of the send is dropped, so callers cannot
// tell whether it got out. The table is held by reference across the wait and stays alive through
// the pointer run_transfer_task owns.
base::Task<void> send_response(TransferTable& table, std::uint64_t request_id, std::string transfer_id,
                               std::vector<std::string> file_ids, std::optional<Status> error) {
  pb::FileTransferMessage message;
  auto& response = message.set_response();
  response.request_id = request_id;
  response.transfer_id = std::move(transfer_id);
  response.file_ids = std::move(file_ids);
  response.error = std::move(error);
  response.last_part = true;
  (void)co_await serve_file_channel(std::move(message), table);
}

// The manifest a message of that transfer is joined against: a prepared
// local offer's, else a live download's.
std::optional<vft::FileManifest> manifest_for(TransferTable& table, const std::string& transfer_id) {
  // The manifest is returned by value, so the caller keeps no pointer into the map once the lookup
  // is over.
  auto local = table.with_local_offers([&](auto& offers) -> std::optional<vft::FileManifest> {
    auto it = offers.find(transfer_id);
    if (it == offers.end()) return std::nullopt;
    return it->second.manifest;
  });
  // An offer still being prepared has no manifest and looks like no offer here, so the download
  // side is asked for that id as well.
  if (local) return local;
  if (auto side = table.download_side()) return side->lookup_download(transfer_id);
  return std::nullopt;
}

// The id alone does not tell which side owns the transfer, so both are told and their results
// ignored.
void cancel_by_session(TransferTable& table, const std::string& transfer_id) {
  if (auto side = table.download_side()) (void)side->cancel_download(transfer_id);
  (void)table.end_local_offer(transfer_id, ft::to_status(ft::kSessionCancelled));
  table.progress().set_phase(transfer_id, TransferPhase::cancelled, std::nullopt);
}

base::Task<void> handle_control_message(TransferTable& table, pb::FileTransferMessage message) {
  // Copied, because the message is moved into join_part below and a failed join still needs the
  // id.
  const std::string transfer_id = transfer_id_of(message);
  const bool is_request = message.has_request();
  // Saved before the move for the same reason: the error answer has to carry the id of the request
  // it refuses.
  const std::uint64_t request_id = is_request ? message.request()->request_id : 0;
  auto manifest = manifest_for(table, transfer_id);
  auto joined = table.join_part(std::move(message), manifest ? &*manifest : nullptr);
  // A part that does not fit ends the whole offer, not just this message. Parts 0 and 2 of request
  // 5, for example, end the offer and are answered once, under id 5.
  if (!joined) {
    Status status = rpc::make_rpc_status(joined.error());
    (void)table.end_local_offer(transfer_id, status);
    // Only a request has someone waiting for an answer; a failure in another kind of message is
    // reported to the download side.
    if (is_request) {
      co_await send_response(table, request_id, transfer_id, {}, std::move(status));
    } else if (auto side = table.download_side()) {
      co_await side->report_part_failure(transfer_id, std::move(status));
    }
    co_return;
  }
  if (!*joined) co_return;  // more parts to come
  auto& complete = **joined;
  switch (complete.message_case()) {
    case pb::FileTransferMessage::MessageCase::kRequest:
      co_await answer_file_choice(table, std::move(*complete.request()));
      break;
    case pb::FileTransferMessage::MessageCase::kResponse:
      if (auto side = table.download_side()) side->confirm_download_choice(std::move(*complete.response()));
      break;
    case pb::FileTransferMessage::MessageCase::kCancel:
      cancel_by_session(table, transfer_id);
      break;
    case pb::FileTransferMessage::MessageCase::kResult:
      apply_transfer_result(table, std::move(*complete.result()));
      break;
    // Neither leads to an action here; empty messages are already skipped by run_transfer_task.
    case pb::FileTransferMessage::MessageCase::kOffer:
    case pb::FileTransferMessage::MessageCase::kNotSet:
      break;
  }
}

void end_every_transfer(TransferTable& table) {
  // Set before anything is torn down, so that code asking closed() from here on gets the final
  // answer.
  table.set_closed();
  if (auto side = table.download_side()) side->close_downloads();
  table.reset_pending_parts();
  // Walks a snapshot, since set_phase changes the entries it was taken from.
  for (const auto& entry : table.progress().snapshot()) {
    table.progress().set_phase(entry.transfer_id, TransferPhase::failed, kDisconnected);
  }
  // Comes after the last phase change, so that subscribers can still be told of it.
  table.progress().close_changes();
  // Takes the offers out and leaves an empty map, so the completions below run outside the lookup
  // and find no offer there.
  auto offers = table.with_local_offers([](auto& map) { return std::exchange(map, {}); });
  for (auto& [id, offer] : offers) {
    offer.lease.cancel();
    // Moved out before the call, so it runs at most once; an offer may also have none.
    if (auto completion = std::move(offer.completion)) {
      completion(base::make_unexpected(data::new_status(data::Code::unavailable, kConnectionEnded)));
    }
    // Released last, so the data operation still counts as running while the completion does its
    // work.
    offer.operation.reset();
  }
}

}  // namespace

base::Result<std::shared_ptr<TransferTable>, transport::TransportError> start_file_transfers(
    base::Executor runtime, const std::shared_ptr<transport::Connection>& connection,
    const std::unordered_set<std::string>& offered, std::string generation) {
  using R = base::Result<std::shared_ptr<TransferTable>, transport::TransportError>;
  // A missing channel type is not an error: the caller gets a null table and no channel is opened.
  if (!offered.contains(std::string(ft::kControlChannelType)) ||
      !offered.contains(std::string(ft::kContentChannelType))) {
    return R(nullptr);
  }
  auto channel = connection->open_channel(ft::kControlChannelType);
  if (!channel) return R(base::make_unexpected(std::move(channel.error())));
  // The two halves part here: the task is the only reader, and the table keeps the sender for what
  // goes out.
  auto receiver = channel->take_receiver();
  auto table = TransferTable::create(runtime, connection, channel->sender(),
                                     TransferProgress(std::move(generation), base::clock_of(runtime)));
  // The task shares ownership of the table, so the table lives as long as the task runs, even if
  // the caller lets go.
  base::spawn_detached(runtime, run_transfer_task(std::move(receiver), table));
  return R(std::move(table));
}

base::Task<void> run_transfer_task(transport::ChannelReceiver control, std::shared_ptr<TransferTable> table) {
  for (;;) {
    auto received = co_await control.receive_message();
    // A failed receive and an orderly end are treated alike.
    if (!received || !*received) break;
    auto decoded = pb::FileTransferMessage::decode(**received);
    if (!decoded) break;  // treated as a failed channel
    if (decoded->message_case() == pb::FileTransferMessage::MessageCase::kNotSet) continue;
    // Awaited before the next read, so a message sees the full effect of those before it, their
    // answers included.
    co_await handle_control_message(*table, std::move(*decoded));
  }
  // Each way out of the loop leads here, so no completion is left uncalled when the channel is
  // gone.
  end_every_transfer(*table);
}

base::Task<void> answer_file_choice(TransferTable& table, pb::FileTransferRequest request) {
  // An empty result means the choice was granted; a status is the refusal. Each refusal returns
  // before `chosen` or choice_granted changes, so the offer stays open for another request.
  auto answer = table.with_local_offers([&](auto& offers) -> std::optional<Status> {
    auto it = offers.find(request.transfer_id);
    if (it == offers.end()) return ft::to_status(ft::kNoSuchOffer);
    LocalOffer& offer = it->second;
    if (request.request_id == 0) return ft::to_status(ft::kFileChoiceMalformed);
    if (!offer.manifest) return ft::to_status(ft::kManifestNotReady);
    // Yields more than was asked for: choosing directory "1" also grants the files "2" and "3"
    // inside it.
    auto granted = vft::check_file_choice(*offer.manifest, request.file_ids);
    if (!granted) return rpc::make_rpc_status(granted.error());
    // Only the first granted choice begins a data operation, and later ones share it. During
    // maintenance the guard is refused, and so is that first choice.
    if (!offer.operation) {
      auto guard = data::begin_data_operation();
      if (!guard) return std::move(guard.error());
      offer.operation.emplace(std::move(*guard));
    }
    // Choices add up: "1" and later "4" leave 1, 2, 3 and 4 chosen, and the result has to account
    // for all of them.
    offer.chosen.insert(granted->begin(), granted->end());
    offer.choice_granted = true;
    // Totals follow the whole set, not the latest request: 30 bytes after "1" and 35 after "4" in
    // a tree with files of 10, 20 and 5.
    table.progress().set_selection(view(*offer.manifest), offer.chosen);
    return std::nullopt;
  });
  std::vector<std::string> ids;
  // The answer repeats the ids as the session sent them, without the files a directory brought in;
  // a refusal names none.
  if (!answer) ids = std::move(request.file_ids);
  co_await send_response(table, request.request_id, std::move(request.transfer_id), std::move(ids),
                         std::move(answer));
}

void apply_transfer_result(TransferTable& table, pb::FileTransferResult result) {
  auto taken = table.with_local_offers([&](auto& offers) -> std::optional<LocalOffer> {
    // Taking the offer out first makes a second result for the same id find nothing and end below.
    auto node = offers.extract(result.transfer_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  });
  if (!taken) return;
  LocalOffer& offer = *taken;
  const std::string& id = result.transfer_id;

  // Stored and skipped ids count together: with 1, 2, 3 and 4 chosen, storing 1, 2 and 4 and
  // skipping 3 accounts for all.
  vft::FileIdSet reported(result.file_ids.begin(), result.file_ids.end());
  reported.insert(result.skipped_file_ids.begin(), result.skipped_file_ids.end());
  bool mismatch = false;
  // An id that was never granted is a mismatch even when the session reports an error of its own.
  for (const auto& r : reported) mismatch = mismatch || !offer.chosen.contains(r);
  // Missing ids matter only for a result that claims success, since a transfer that broke off may
  // have stored nothing.
  if (!result.error) {
    // Needed for the empty case: with nothing chosen and nothing reported, both loops find no
    // difference.
    mismatch = mismatch || !offer.choice_granted;
    for (const auto& c : offer.chosen) mismatch = mismatch || !reported.contains(c);
  }
  // Replaces the session's own error as well, so a mismatch shows as data loss whatever else was
  // reported.
  if (mismatch) {
    result.error =
        data::new_status(data::Code::data_loss, "the stored file result does not match the chosen files");
  }

  // The offer has already left the map, so the table has to remember separately that this id is
  // over.
  table.mark_ended(id);
  table.drop_pending_parts(id);
  // Ends content streams that are still reading the offer's files.
  offer.lease.cancel();
  // Recorded before the phase changes, so a transfer shown as complete already has its skipped
  // files counted.
  if (!result.error && offer.manifest) {
    vft::FileIdSet skipped(result.skipped_file_ids.begin(), result.skipped_file_ids.end());
    table.progress().set_skipped(view(*offer.manifest), skipped);
  }
  if (!result.error) {
    table.progress().set_phase(id, TransferPhase::complete, std::nullopt);
  } else {
    // A cancelled status is shown as a cancel and not as a failure, with the session's message
    // either way.
    const bool cancelled = result.error->code == static_cast<std::int32_t>(data::Code::cancelled);
    table.progress().set_phase(id, cancelled ? TransferPhase::cancelled : TransferPhase::failed,
                               result.error->message);
  }
  if (auto completion = std::move(offer.completion)) {
    if (result.error) {
      completion(base::make_unexpected(std::move(*result.error)));
    } else {
      // Only the stored ids are handed over; skipped ones appear in the progress alone.
      completion(std::move(result.file_ids));
    }
  }
  // As when the session closes, the operation ends only after the completion has returned.
  offer.operation.reset();
}

}  // namespace desktop::session::filetransfer
