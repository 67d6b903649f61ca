/*
 * Reads the manifest of an offer over a content channel and checks it part by part.
 * fetch_manifest_and_report returns a manifest that is already bound, or has the offer's binding
 * cell run read_offer_manifest. That opens the channel and races the read against the lease's
 * cancellation. The read passes each frame to ManifestParts::next on the blocking pool until a
 * part decides the outcome. A verified manifest then goes to the progress and the caller, while a
 * failure is also sent as the transfer's result.
 */
#include "desktop/session/filetransfer/download/manifest_reader.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/blocking.h"
#include "base/race.h"
#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/transfer_results.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::filetransfer::download {

namespace ft = virtualdesktop::filetransfer;
namespace transport = virtualdesktop::transport;

namespace {

using ManifestResult = base::Result<FileManifest, Status>;

base::unexpected<Status> fail(Code code, const char* text) {
  return base::make_unexpected(data::new_status(code, text));
}
base::unexpected<Status> invalid_part() { return fail(Code::data_loss, "the manifest ended or has an invalid part"); }

// Takes one frame at a time: the next is received only after the job for the last one is over.
// This keeps the parts in order and keeps two jobs from using `parts` at once.
base::Task<ManifestResult> request_and_verify(std::shared_ptr<RemoteOffer> offer, TransferProgress progress,
                                              transport::Channel& channel, std::shared_ptr<ManifestParts> parts) {
  pb::FileContentRequest request;
  request.transfer_id = offer->transfer_id();
  request.content = true;
  if (!co_await transport::send_message(channel.sender(), request)) co_return fail(Code::unavailable, kConnectionEnded);
  auto& rx = channel.receiver();
  for (;;) {
    // The wait applies to each message, not to the whole manifest, so a long one may take longer
    // as long as parts keep coming. The three checks peel off the layers in turn: the timeout, a
    // failed connection, and a channel that ended before the deciding part.
    auto received = co_await base::timeout(kContentReceiveWait, rx.receive_message());
    if (!received) co_return fail(Code::deadline_exceeded, "the manifest source stopped");
    if (!*received) co_return fail(Code::unavailable, kConnectionEnded);
    if (!**received) co_return invalid_part();
    // A part's checks cost time in proportion to its entries, which the peer
    // chooses: they run on the blocking pool, so that the connection's other
    // work on this thread (typed keys among it) goes on meanwhile. The job
    // owns what it uses: it runs to its end even when this read is called off.
    auto completed = std::make_shared<std::vector<ft::ManifestEntry>>();
    // The job only collects the entries; the progress is updated after it has returned. A read
    // called off in between therefore reports nothing from a job still running.
    auto outcome = co_await base::spawn_blocking([parts, completed, frame = std::move(***received)] {
      return parts->next(frame, [&](const ft::ManifestEntry& entry) { completed->push_back(entry); });
    });
    // Progress shows the entries while the manifest still arrives.
    for (const auto& entry : *completed) progress.add_entry(offer->transfer_id(), entry);
    // An empty outcome means that the part was accepted and more are wanted.
    if (!outcome) continue;
    co_return std::move(*outcome);
  }
}

}  // namespace

base::Result<ManifestParts, Status> ManifestParts::create(const pb::FileTransferOffer& offer,
                                                         base::BlockingPool* pool) {
  auto verifier = ft::ManifestVerifier::create(offer, kReceivedEntryLimit, kReceivedManifestBytes, pool);
  if (!verifier) return base::make_unexpected(virtualdesktop::rpc::make_rpc_status(verifier.error()));
  return ManifestParts(std::move(*verifier));
}

// Every decision, good or bad, goes through `done`, which drops the verifier. A call after that
// finds none and gets the invalid-part status. Only an accepted data part returns nothing and
// keeps the read open.
std::optional<ManifestResult> ManifestParts::next(const base::Bytes& frame, const OnEntry& on_entry) {
  auto done = [this](ManifestResult r) {
    verifier_.reset();  // a decided read takes nothing more
    return std::optional<ManifestResult>(std::move(r));
  };
  if (!verifier_) return done(invalid_part());
  auto message = pb::FileContent::decode(frame);
  if (!message) return done(fail(Code::unavailable, kConnectionEnded));
  if (auto* data = std::get_if<base::Bytes>(&message->part)) {
    // Checked before the push, so an oversized part never reaches the verifier.
    if (data->size() > kContentPartLimit) return done(invalid_part());
    // Marks where this part's entries begin. With 5 accepted before the push and 8 after it,
    // indexes 5, 6 and 7 are reported. If the push fails, the return comes first and no entry of
    // that part is reported.
    const std::size_t before = verifier_->accepted_entries();
    if (auto pushed = verifier_->push(*data); !pushed) {
      return done(base::make_unexpected(virtualdesktop::rpc::make_rpc_status(pushed.error())));
    }
    if (on_entry) {
      const ft::ManifestEntries accepted = verifier_->accepted();
      for (std::size_t i = before; i < accepted.size(); ++i) on_entry(accepted[i]);
    }
    return std::nullopt;
  }
  auto* end = std::get_if<pb::FileContentEnd>(&message->part);
  if (!end) return done(invalid_part());
  // An error sent by the source is passed on as it is, and the digest is not looked at.
  if (end->error) return done(base::make_unexpected(std::move(*end->error)));
  // finish consumes the verifier and takes the digest from the end part. Entries reported earlier
  // through on_entry came before this check, so they do not yet stand for a verified manifest.
  auto manifest = std::move(*verifier_).finish(end->sha256.span());
  if (!manifest) return done(base::make_unexpected(virtualdesktop::rpc::make_rpc_status(manifest.error())));
  return done(std::move(*manifest));
}

base::Task<ManifestResult> read_offer_manifest(std::shared_ptr<RemoteOffer> offer, std::shared_ptr<DownloadTable> table) {
  // Created before the channel is opened, so an offer that is refused here never costs a channel.
  auto verifier =
      ManifestParts::create(offer->offer(), &base::blocking_pool_of(co_await base::asio::this_coro::executor));
  if (!verifier) co_return base::make_unexpected(std::move(verifier.error()));
  auto channel = table->connection()->open_channel(kContentChannelType);
  if (!channel) co_return fail(Code::unavailable, "the manifest channel is unavailable");

  // Shared, because a job on the blocking pool may still be using it after this read was called
  // off.
  auto parts = std::make_shared<ManifestParts>(std::move(*verifier));
  // The cancellation is listed first, so index 0 means that the lease ended. The read borrows the
  // channel by reference, which is why the channel stays in this frame until the race is over.
  auto won = co_await base::race(base::RaceStart::in_order, offer->lease().cancelled(),
                                 request_and_verify(offer, table->progress(), *channel, std::move(parts)));
  ManifestResult result = won.index() == 0 ? ManifestResult(fail(Code::cancelled, "the manifest read ended"))
                                           : std::get<1>(std::move(won));
  channel->close(result ? transport::ErrorCode::NoError : transport::ErrorCode::Cancelled);
  co_return result;
}

base::Task<ManifestResult> fetch_manifest_and_report(std::shared_ptr<RemoteOffer> offer) {
  // Comes before the check for a live offer, so a manifest that is already bound is returned even
  // after the offer has ended.
  if (auto bound = offer->binding().get()) co_return bound->manifest;
  if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
  auto table = offer->table();
  if (!table) co_return fail(Code::unavailable, kConnectionEnded);

  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame. Holding
  // it in a named local keeps `offer` and `table` in place across the race.
  auto read = [offer, table]() -> base::Task<base::Result<Binding, Status>> {
    auto m = co_await read_offer_manifest(offer, table);
    if (!m) co_return base::make_unexpected(std::move(m.error()));
    co_return Binding{std::move(*m), nullptr};
  };
  auto won = co_await base::race(base::RaceStart::in_order, offer->lease().cancelled(),
                                 offer->binding().get_or_init<Status>(read));
  base::Result<Binding, Status> outcome =
      won.index() == 0 ? base::Result<Binding, Status>(base::make_unexpected(offer->transfer_failure()))
                       : std::get<1>(std::move(won));
  if (!outcome) {
    // Copied first, because the original is moved into the report while the caller still needs it.
    // The outcome of sending is ignored, so the caller sees why the read failed and not whether
    // the report got through.
    Status failure = outcome.error();
    (void)co_await send_transfer_result(offer, std::move(outcome.error()));
    co_return base::make_unexpected(std::move(failure));
  }
  // The offer may have ended while this coroutine was suspended; the progress is then left alone.
  if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
  // Has to come before the return, which moves the manifest out of `outcome`.
  table->progress().set_manifest(ManifestView{outcome->manifest.offer(), outcome->manifest.entries()});
  co_return std::move(outcome->manifest);
}

}  // namespace desktop::session::filetransfer::download
