/*
 * Opens a session's clipboard and drag channels and serves the data reads that arrive for what
 * this client offers on them. Opening the clipboard keeps a weak reference under `mu_`, and a
 * later read is matched against it before the channel's offer slot is used. Copies that carry
 * files are published only after a detached task has opened those files. File support depends on
 * the session's transfer table, so that table has to be started before either channel is opened.
 */
#include "app/connection/session_features.h"

#include <utility>

#include "app/connection/drag_link.h"
#include "base/log.h"
#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/filetransfer/offers/local_offers.h"

namespace app::connection {

namespace ds = desktop::session;
namespace data = desktop::session::data;

namespace {
constexpr std::string_view kClipboardLog = "desktop_session::clipboard";
}  // namespace

// --- the session data exchange -----------------------------------------------

base::Result<std::shared_ptr<ds::ClipboardLink>, std::string> SessionFeatures::open_clipboard_channel(
    const std::shared_ptr<Connection>& connection, std::shared_ptr<ds::TransferTable> transfers,
    base::Sender<ds::ClipboardItem> events) {
  // What the channel's rules tell the application goes on the same queue as
  // the messages, after the message that caused it; a copy of files once its
  // manifest is read (a newer copy meanwhile has ended its lease, so the
  // loop drops it).
  auto notices = [events, executor = executor_,
                  open_files = offered_files(transfers, connection)](data::ClipboardNotice notice) mutable {
    // Permissions carry no lease, so a failed send needs no clean-up here, unlike the offers
    // below.
    if (auto* access = std::get_if<data::ClipboardAccess>(&notice)) {
      (void)events.send_now(ds::ClipboardPermissions{access->read, access->write});
      return;
    }
    auto& ready = std::get<data::SessionOfferReady>(notice);
    // The lease is copied rather than moved because the failure paths below still cancel it
    // through `ready`.
    ds::PreparedClipboard prepared{
        {ready.lease, ready.sequence}, std::move(ready.mime_types), std::move(ready.source), std::nullopt};
    if (!ready.file_offer) {
      if (!events.send_now(std::move(prepared))) ready.lease.cancel();
      return;
    }
    // The opener is empty when `transfers` is not the session's table. The whole copy is then
    // dropped, including any other formats it has, and no event is sent.
    if (!open_files) {
      ready.lease.cancel();
      return;
    }
    // The coroutine captures nothing and takes its state as parameters: those live in its frame,
    // while captures would die with this temporary lambda at its first suspension.
    base::spawn_detached(executor, [](ds::PreparedClipboard prepared, fv1::FileTransferOffer offer,
                                      OfferFilesOpener open_files,
                                      base::Sender<ds::ClipboardItem> events) -> base::Task<void> {
      // Passing a `ClipboardSource`, not a drag id string, makes the opener take its copied-files
      // branch.
      dtv1::ClipboardSource copy;
      copy.selection = dtv1::ClipboardSelection::Clipboard;
      copy.sequence = prepared.offer.sequence;
      auto files = co_await open_files(std::move(offer), prepared.source, copy, prepared.offer.lease);
      if (!files) {
        base::log::info(kClipboardLog, "the copied files cannot be read",
                        {{"sequence", prepared.offer.sequence}, {"code", files.error().code},
                         {"error", files.error().message}});
        prepared.offer.lease.cancel();
        co_return;
      }
      prepared.files = std::move(*files);
      // Copied out first, since a failed send leaves `prepared` already moved from.
      auto lease = prepared.offer.lease;
      if (!events.send_now(std::move(prepared))) lease.cancel();
    }(std::move(prepared), std::move(*ready.file_offer), open_files, events));
  };
  auto opened = data::SessionClipboard::open(executor_, connection, transfers != nullptr, std::move(events),
                                             std::move(notices), data::FormatBudget(), copy_offers(transfers));
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  {
    // Must precede the return, which moves `*opened` away. The stored reference is weak, so it
    // does not keep the channel alive.
    std::lock_guard lock(mu_);
    clipboard_ = *opened;
  }
  return std::shared_ptr<ds::ClipboardLink>(std::move(*opened));
}

base::Result<std::shared_ptr<ds::DragLink>, std::string> SessionFeatures::open_drag_channel(
    const std::shared_ptr<Connection>& connection, const Offered& offered,
    std::shared_ptr<ds::TransferTable> transfers, std::function<void(ds::DragSourceAnswer)> events) {
  // Shared by the answer callback and the link built below, so both work on the same drags.
  auto sources = std::make_shared<RemoteDragSources>();
  auto opened = data::DragChannel::open(
      executor_, connection, offered, transfers != nullptr,
      [executor = executor_, events = std::move(events), sources,
       open_files = offered_files(transfers, connection)](data::RemoteDragAnswer answer) {
        base::spawn_detached(executor, answer_host(std::move(answer), sources, open_files, events));
      });
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  // A null channel is a success without a drag link, distinct from the error above.
  if (!*opened) return std::shared_ptr<ds::DragLink>();
  return std::shared_ptr<ds::DragLink>(std::make_shared<SessionDragLink>(executor_, std::move(*opened),
                                                                        std::move(sources),
                                                                        dropped_file_offers(transfers)));
}

void SessionFeatures::serve_data_channel(virtualdesktop::transport::IncomingChannel channel,
                                         std::shared_ptr<ds::ClipboardLink> clipboard,
                                         std::shared_ptr<ds::DragLink> drag) {
  data::ServedOffers offers;
  if (clipboard) {
    std::lock_guard lock(mu_);
    // A link from an earlier open no longer matches once `clipboard_` is replaced, so its reads
    // get no clipboard slot.
    if (auto link = clipboard_.lock(); link && link.get() == clipboard.get()) offers.clipboard = link->offer_slot();
  }
  // The cast gives null for a null `drag` too, leaving both drag fields at their defaults.
  if (auto link = std::dynamic_pointer_cast<SessionDragLink>(drag)) {
    offers.drags = link->offered();
    offers.drag_files = desktop::session::filetransfer::table_drag_offers(file_transfers(), link->offered());
  }
  // Spawned even when no offer was filled in, so the channel is always handed on.
  base::spawn_detached(executor_, data::serve_data_request(std::move(channel), std::move(offers)));
}

}  // namespace app::connection
