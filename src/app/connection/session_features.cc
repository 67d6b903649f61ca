#include "app/connection/session_features.h"

#include <utility>

#include "base/log.h"
#include "desktop/session/data/serve/serve_data.h"

namespace app::connection {

namespace ds = desktop::session;
namespace data = desktop::session::data;

namespace {

constexpr std::string_view kDragLog = "desktop_session::drag";

// The drag-source requests of presses in session windows; the drags
// themselves and local drags into the session belong to the native drag
// bridge, which reports them here once it exists.
class DragRequests final : public ds::DragLink {
 public:
  explicit DragRequests(std::shared_ptr<data::DragChannel> channel) : channel_(std::move(channel)) {}

  base::Task<void> handle_drag_request(ds::DragRequest request) override {
    constexpr std::uint32_t kSourceRequest = 7;
    constexpr std::uint32_t kSourceCancel = 8;
    data::DragChannel::Sent sent;
    if (request.kind == kSourceRequest) {
      sent = co_await channel_->request_drag_source(request.request_id, request.window_id, request.input_seq);
    } else if (request.kind == kSourceCancel) {
      sent = co_await channel_->cancel_drag_source(request.request_id);
    } else {
      base::log::debug(kDragLog, "the drag event has no handler", {{"kind", request.kind}});
      co_return;
    }
    // A failed send is dropped: the channel's reader sees the end.
    if (!sent) base::log::debug(kDragLog, "a drag message was not sent", {{"kind", request.kind}});
  }

 private:
  std::shared_ptr<data::DragChannel> channel_;
};

ds::DragSourceAnswer source_answer(data::RemoteDragAnswer answer) {
  ds::DragSourceAnswer out;
  out.response.request_id = answer.request_id;
  if (answer.outcome) {
    out.response.result = std::move(answer.outcome->start);
    out.lease = std::move(answer.outcome->lease);
  } else {
    out.response.result = std::move(answer.outcome.error());
    out.lease.cancel();
  }
  return out;
}

}  // namespace

// --- not offered yet: each comes with its own component ---------------------

base::Result<std::shared_ptr<ds::TransferTable>, std::string> SessionFeatures::start_file_transfers(
    const std::shared_ptr<Connection>&, const Offered&) {
  return std::shared_ptr<ds::TransferTable>();
}

// A channel released undecided is refused.
void SessionFeatures::serve_content_channel(virtualdesktop::transport::IncomingChannel,
                                            std::shared_ptr<ds::TransferTable>) {}

// --- the session data exchange -----------------------------------------------

base::Result<std::shared_ptr<ds::ClipboardLink>, std::string> SessionFeatures::open_clipboard_channel(
    const std::shared_ptr<Connection>& connection, std::shared_ptr<ds::TransferTable> transfers,
    base::Sender<ds::ClipboardItem> events) {
  // What the channel's rules tell the application goes on the same queue as
  // the messages, after the message that caused it.
  auto notices = [events](data::ClipboardNotice notice) mutable {
    if (auto* access = std::get_if<data::ClipboardAccess>(&notice)) {
      (void)events.send_now(ds::ClipboardPermissions{access->read, access->write});
      return;
    }
    auto& ready = std::get<data::SessionOfferReady>(notice);
    ds::PreparedClipboard prepared{{ready.lease, ready.sequence}, std::move(ready.mime_types), std::move(ready.source)};
    if (!events.send_now(std::move(prepared))) ready.lease.cancel();
  };
  auto opened = data::SessionClipboard::open(executor_, connection, transfers != nullptr, std::move(events),
                                             std::move(notices));
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(mu_);
    clipboard_ = *opened;
  }
  return std::shared_ptr<ds::ClipboardLink>(std::move(*opened));
}

base::Result<std::shared_ptr<ds::DragLink>, std::string> SessionFeatures::open_drag_channel(
    const std::shared_ptr<Connection>& connection, const Offered& offered,
    std::shared_ptr<ds::TransferTable> transfers, std::function<void(ds::DragSourceAnswer)> events) {
  auto opened = data::DragChannel::open(executor_, connection, offered, transfers != nullptr,
                                        [events = std::move(events)](data::RemoteDragAnswer answer) {
                                          events(source_answer(std::move(answer)));
                                        });
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  if (!*opened) return std::shared_ptr<ds::DragLink>();
  return std::shared_ptr<ds::DragLink>(std::make_shared<DragRequests>(std::move(*opened)));
}

void SessionFeatures::serve_data_channel(virtualdesktop::transport::IncomingChannel channel,
                                         std::shared_ptr<ds::ClipboardLink> clipboard,
                                         std::shared_ptr<ds::DragLink>) {
  // Local drags into the session come with the native drag bridge; until
  // then only the clipboard offer is served.
  data::ServedOffers offers;
  if (clipboard) {
    std::lock_guard lock(mu_);
    if (auto link = clipboard_.lock(); link && link.get() == clipboard.get()) offers.clipboard = link->offer_slot();
  }
  base::spawn_detached(executor_, data::serve_data_request(std::move(channel), std::move(offers)));
}

}  // namespace app::connection
