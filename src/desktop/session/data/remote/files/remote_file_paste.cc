/*
 * Gets a paste of copied files its own transfer offer and serves the file reads from it. The
 * request goes out over a new data channel; the answer is checked, tied to the copied manifest and
 * registered, and its outcome is stored in the delivery. Reads, the target's answer and the wait
 * for the end all look at that stored outcome. The paste record is shared by its deliveries and
 * remembers the last transfer id, while each delivery has a lease of its own that stops its waits
 * when cancelled.
 */
#include "desktop/session/data/remote/files/remote_file_paste.h"

#include <utility>

#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/offer_tasks.h"
#include "desktop/session/filetransfer/download/range_read.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data::remote_files {

namespace {

namespace transport = virtualdesktop::transport;
namespace vft = virtualdesktop::filetransfer;
using OfferResult = base::Result<std::shared_ptr<dl::RemoteOffer>, Status>;

base::unexpected<Status> fail(Code code, const char* text) { return base::make_unexpected(new_status(code, text)); }
base::unexpected<Status> paste_ended() { return fail(Code::cancelled, kPasteEnded); }

// The exchange on the data channel: the request, the first answer, the end.
base::Task<base::Result<fv1::FileTransferOffer, Status>> request_offer(
    std::shared_ptr<transport::Connection> connection, OfferSource source) {
  auto channel = connection->open_channel(kDataChannelType);
  if (!channel) co_return fail(Code::unavailable, "the data channel is unavailable");
  dtv1::DataRequest request;
  // The source is either a clipboard source or a drag id; the `std::get` in the other branch would
  // throw if a third form were added.
  if (const auto* clipboard = std::get_if<dtv1::ClipboardSource>(&source)) {
    request.set_clipboard(*clipboard);
  } else {
    request.set_drag_id(std::get<std::string>(source));
  }
  request.set_files(true);
  if (!co_await transport::send_message(channel->sender(), request)) co_return fail(Code::unavailable, "the connection ended");
  auto& rx = channel->receiver();
  auto first = co_await receive_first_answer(rx);
  // Three answers end the request here: none could be received, the other side sent an error,
  // which is passed on as it is, or the answer is neither an error nor an offer, which counts as
  // data loss.
  if (!first) co_return base::make_unexpected(std::move(first.error()));
  if (auto* error = first->error()) co_return base::make_unexpected(std::move(*error));
  auto* offer = first->file_offer();
  if (!offer) co_return fail(Code::data_loss, "the copied file source returned no offer");
  fv1::FileTransferOffer got = std::move(*offer);
  // The offer was moved into `got` first, so the result no longer depends on the received message
  // or the channel.
  rx.release_next_received_credit();
  channel->close(transport::ErrorCode::NoError);
  co_return got;
}

// A file opened before its delivery had an offer: the offer (fetched once
// per delivery, raced against the delivery's lease) and the file in it,
// found again for every use.
base::Task<base::Result<dl::ResolvedFile, Status>> resolve_pasted_file(const std::shared_ptr<PasteDelivery>& delivery,
                                                                     const std::string& file_id) {
  const DataLease lease = delivery->lease();
  if (!lease.is_active()) co_return paste_ended();
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), delivery->resolve());
  if (raced.index() == 0) co_return paste_ended();
  auto offer = std::get<1>(std::move(raced));
  if (!offer) co_return base::make_unexpected(std::move(offer.error()));
  co_return dl::resolve_offered_file(*offer, file_id);
}

// The delivery and the id are taken by value: the coroutine may be suspended for long, and must
// not depend on the reader that started it.
base::Task<base::Result<base::Bytes, Status>> read_pasted_file(std::shared_ptr<PasteDelivery> delivery,
                                                               std::string file_id, std::uint64_t offset,
                                                               std::uint64_t length) {
  auto file = co_await resolve_pasted_file(delivery, file_id);
  if (!file) co_return base::make_unexpected(std::move(file.error()));
  // One call gives at most `kPastedReadPiece` bytes: a request for 200000 at offset 0 is cut to
  // 65536, and the caller has to go on from there. A request for 1000 stays 1000.
  co_return co_await dl::read_file_range(std::move(*file), offset, std::min(length, kPastedReadPiece));
}

// Keeps the delivery and the file id instead of a resolved file. `read_at` and `stored_path` may
// start the fetch and wait for it; `read_ready` and `arrived` just look at what is stored and
// start nothing.
class LazyFileReader final : public PastedFileReader {
 public:
  LazyFileReader(std::shared_ptr<PasteDelivery> delivery, std::string file_id)
      : delivery_(std::move(delivery)), file_id_(std::move(file_id)) {}

  base::Task<base::Result<base::Bytes, Status>> read_at(std::uint64_t offset, std::uint64_t length) override {
    return read_pasted_file(delivery_, file_id_, offset, length);
  }
  std::optional<base::Result<std::size_t, Status>> read_ready(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // An ended paste gives nothing here rather than an error; `read_at` is the call that reports
    // it.
    if (!delivery_->lease().is_active()) return std::nullopt;
    auto resolved = delivery_->resolution();
    // The optional is empty until the fetch has run, and the result inside it may be a failure; in
    // both cases there is no offer to read from.
    if (!resolved || !*resolved) return std::nullopt;
    return read_ready_offered(**resolved, file_id_, offset, out);
  }
  std::uint64_t arrived() const override {
    auto resolved = delivery_->resolution();
    if (!resolved || !*resolved) return 0;
    return arrived_offered(**resolved, file_id_);
  }
  base::Task<base::Result<std::optional<std::string>, Status>> stored_path() override {
    auto file = co_await resolve_pasted_file(delivery_, file_id_);
    if (!file) co_return base::make_unexpected(std::move(file.error()));
    co_return co_await stored_path_of(std::move(*file));
  }

 private:
  std::shared_ptr<PasteDelivery> delivery_;
  std::string file_id_;
};

}  // namespace

base::Task<OfferResult> fetch_copied_files(PasteOrigin origin, std::shared_ptr<const CopySource> source,
                                           vft::FileManifest copied, std::string previous) {
  const DataLease lease = source->lease;
  auto raced =
      co_await base::race(base::RaceStart::in_order, lease.cancelled(), request_offer(origin.connection, origin.source));
  if (raced.index() == 0) co_return base::make_unexpected(source_ended(*source));
  auto offer = std::get<1>(std::move(raced));
  if (!offer) co_return base::make_unexpected(std::move(offer.error()));
  // If the copy's offer was "a", the first paste must not bring "a"; once it brought "b", the next
  // must not bring "b". Just the latest id is compared.
  if (offer->transfer_id == previous) co_return fail(Code::data_loss, "a new file paste reused the previous operation");
  auto bound = vft::bind_offer_identity(copied, offer->transfer_id);
  if (!bound) co_return base::make_unexpected(virtualdesktop::rpc::make_rpc_status(bound.error()));
  // The table is held weakly, so a paste record can outlive it; a paste after that fails as
  // unavailable.
  auto table = origin.downloads.lock();
  if (!table) co_return fail(Code::unavailable, dl::kConnectionEnded);
  co_return dl::register_copied_offer(*table, *offer, *bound, nullptr);
}

// Creation goes through `make_shared` because `begin_delivery` calls `shared_from_this`, which
// needs a shared owner. The private `PassKey` keeps others from using the public constructor.
std::shared_ptr<RemoteFilePaste> RemoteFilePaste::create(base::Executor runtime, std::shared_ptr<const CopySource> source,
                                                         std::shared_ptr<DataSource> formats, vft::FileManifest copied,
                                                         std::shared_ptr<dl::RemoteOffer> copied_offer,
                                                         PasteOrigin origin) {
  return std::make_shared<RemoteFilePaste>(PassKey{}, std::move(runtime), std::move(source), std::move(formats),
                                           std::move(copied), std::move(copied_offer), std::move(origin));
}

// `previous_` reads the member `copied_offer_`, as the parameter has been moved from by then. This
// relies on `previous_` being declared after it in the class.
RemoteFilePaste::RemoteFilePaste(PassKey, base::Executor runtime, std::shared_ptr<const CopySource> source,
                                 std::shared_ptr<DataSource> formats, vft::FileManifest copied,
                                 std::shared_ptr<dl::RemoteOffer> copied_offer, PasteOrigin origin)
    : runtime_(std::move(runtime)),
      source_(std::move(source)),
      formats_(std::move(formats)),
      copied_(std::move(copied)),
      copied_offer_(std::move(copied_offer)),
      origin_(std::move(origin)),
      previous_(copied_offer_ ? copied_offer_->transfer_id() : std::string()) {}

std::shared_ptr<PasteDelivery> RemoteFilePaste::begin_delivery() {
  auto delivery = std::make_shared<PasteDelivery>(shared_from_this());
  // A delivery of a copy that has ended starts ended.
  if (!source_->lease.is_active()) delivery->lease().cancel();
  return delivery;
}

base::Task<OfferResult> RemoteFilePaste::fetch_offer() {
  std::string previous;
  {
    std::lock_guard lock(mu_);
    previous = previous_;
  }
  auto got = co_await fetch_copied_files(origin_, source_, copied_, std::move(previous));
  // A failed fetch leaves `previous_` alone, so the next paste is compared with the last id that
  // succeeded. `mu_` is released before the fetch is awaited, as a `std::mutex` must not be held
  // across a suspension.
  if (got) {
    std::lock_guard lock(mu_);
    previous_ = (*got)->transfer_id();
  }
  co_return got;
}

base::Task<FormatRead> PasteDelivery::read(std::string mime_type) {
  if (!paste_->formats()) co_return fail(Code::not_found, "format not offered");
  co_return co_await paste_->formats()->read(std::move(mime_type));
}

std::optional<OfferResult> PasteDelivery::resolution() const {
  std::lock_guard lock(mu_);
  return resolved_;
}

// The outcome is checked again once the turn is won, because another use may have fetched
// meanwhile. With two reads at once, the first sends the request while the second waits for
// `fetching_`, then finds the stored offer and sends none.
base::Task<OfferResult> PasteDelivery::resolve() {
  if (auto done = resolution()) co_return std::move(*done);
  auto turn = co_await fetching_.lock();
  if (auto done = resolution()) co_return std::move(*done);
  auto got = co_await paste_->fetch_offer();
  {
    std::lock_guard lock(mu_);
    resolved_ = got;
  }
  // Waiters are woken after the outcome is stored and `mu_` released, so they find it when they
  // look.
  resolved_changed_.notify_all();
  co_return got;
}

base::Task<base::Result<void, Status>> PasteDelivery::prepare_remote_paste() {
  const DataLease lease = lease_;
  if (!lease.is_active()) co_return paste_ended();
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), resolve());
  if (raced.index() == 0) co_return paste_ended();
  auto offer = std::get<1>(std::move(raced));
  if (!offer) co_return base::make_unexpected(std::move(offer.error()));
  co_return co_await prepare_offer_delivery(std::move(*offer));
}

// Looks at the stored outcome and never fetches, so an answer cannot cause a new offer. Cancelling
// comes before the check for an offer, because a delivery without one must end too.
void PasteDelivery::answer_paste_delivery(DeliveryOutcome outcome, std::optional<std::vector<std::string>> skipped) {
  auto resolved = resolution();
  std::shared_ptr<dl::RemoteOffer> offer = resolved && *resolved ? **resolved : nullptr;
  if (outcome == DeliveryOutcome::cancelled) {
    lease_.cancel();
    if (offer) dl::cancel_offer_transfer(offer);
    return;
  }
  if (!offer) return;
  // An empty list still counts as a list and goes this way; `delivered` passes no list at all.
  if (skipped) return answer_delivery_skipping(offer, outcome, std::move(*skipped));
  answer_delivery(offer, outcome);
}

base::Task<void> PasteDelivery::transfer_ended() {
  const DataLease lease = lease_;
  // The offer is fetched by the delivery's own uses; this only waits for it.
  auto fetched = [this]() -> base::Task<std::optional<base::Result<std::shared_ptr<dl::RemoteOffer>, Status>>> {
    for (;;) {
      // The waiter is registered before the outcome is checked. In the other order, a notification
      // between the check and the wait would be missed and this could wait until the lease ends.
      auto woken = resolved_changed_.register_waiter();
      if (auto done = resolution()) co_return done;
      co_await woken.wait();
    }
  };
  if (!lease.is_active()) co_return;
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), fetched());
  if (raced.index() == 0) co_return;
  auto offer = std::get<1>(std::move(raced));
  // A failed fetch leaves no transfer to wait for, so the wait is over.
  if (!offer || !*offer) co_return;
  const DataLease offered = (**offer)->lease();
  (void)co_await base::race(base::RaceStart::in_order, lease.cancelled(), offered.cancelled());
}

// The lease is cancelled first, which ends waits and refuses new reads before the offer is failed.
// Without a fetched offer, there is nothing to report the outcome on.
void PasteDelivery::complete_remote_paste(Status outcome) {
  lease_.cancel();
  auto resolved = resolution();
  if (resolved && *resolved) dl::fail_offer(**resolved, std::move(outcome));
}

base::Result<std::shared_ptr<PastedFileReader>, Status> PasteDelivery::open_file(const std::string& file_id) {
  if (!lease_.is_active()) return paste_ended();
  // After the fetch, a file is opened from the offer itself, or the stored failure is returned.
  if (auto resolved = resolution()) {
    if (!*resolved) return base::make_unexpected(std::move(resolved->error()));
    return open_offered_file(**resolved, file_id);
  }
  // Checking the id against the copied manifest refuses an unknown file now instead of at its
  // first read. Opening does not start the fetch, and the reader shares ownership of the delivery,
  // keeping it alive.
  if (!paste_->copied().entry(file_id)) return fail(Code::not_found, "the file was not copied");
  return std::make_shared<LazyFileReader>(shared_from_this(), file_id);
}

}  // namespace desktop::session::data::remote_files
