// The session's file transfers: the transfer table with its control
// channel's task, the download side the session's offers are fetched
// through, and the content channels the session reads local offers on.

#include <atomic>
#include <string>
#include <utility>

#include "app/connection/session_features.h"
#include "desktop/session/filetransfer/content/content_service.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "desktop/session/filetransfer/download/session_downloads.h"
#include "base/log.h"
#include "desktop/session/filetransfer/offers/copied_files.h"
#include "desktop/session/filetransfer/offers/drag_completion.h"
#include "desktop/session/filetransfer/offers/local_offers.h"

namespace app::connection {

namespace ds = desktop::session;
namespace ft = desktop::session::filetransfer;

namespace {

// Each table names itself in transfer commands; a command of an earlier
// session's table must never reach a later one.
std::string next_generation() {
  static std::atomic<std::uint64_t> counter{1};
  return "transfers-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

base::Result<std::shared_ptr<ds::TransferTable>, std::string> SessionFeatures::start_file_transfers(
    const std::shared_ptr<Connection>& connection, const Offered& offered) {
  auto started = ft::start_file_transfers(executor_, connection, offered, next_generation());
  if (!started) return base::make_unexpected(started.error().text());
  std::shared_ptr<ft::TransferTable> table = std::move(*started);
  if (!table) return std::shared_ptr<ds::TransferTable>();
  (void)ft::download::SessionDownloads::install(table);
  {
    std::lock_guard lock(mu_);
    transfers_ = table;
  }
  return std::shared_ptr<ds::TransferTable>(std::move(table));
}

std::shared_ptr<ft::TransferTable> SessionFeatures::file_transfers() {
  std::lock_guard lock(mu_);
  return transfers_.lock();
}

namespace {

// Failures of a dropped upload reach the log; on this desktop the drop
// itself ends with the session's drag answer, so nothing waits for the
// files to be stored.
class DroppedUploadLog final : public ft::DragCompletionSink {
 public:
  void finish(std::uint8_t) override {}
  void fail(desktop::session::data::Status status) override {
    base::log::info("desktop_session::drag", "the dropped files were not sent",
                    {{"code", status.code}, {"error", status.message}});
  }
};

base::Task<base::Result<std::optional<OfferedDragFiles>, std::string>> offer_dropped(
    std::weak_ptr<ft::TransferTable> weak, std::shared_ptr<data::DragTable> state, std::string drag_id,
    std::shared_ptr<ds::DroppedFiles> files) {
  auto table = weak.lock();
  if (!table) co_return base::make_unexpected(std::string("the session's file transfers ended"));
  auto paths = co_await files->paths();
  if (!paths) co_return base::make_unexpected(std::move(paths.error().message));
  // A list of no file of this machine (links of a browser, say): the drag
  // carries its formats only.
  if (paths->empty()) co_return std::optional<OfferedDragFiles>();
  auto completion = ft::DragCompletion::create(std::make_shared<DroppedUploadLog>(), false);
  auto offered =
      co_await ft::offer_dropped_files(std::move(state), table, std::move(drag_id), std::move(*paths), completion);
  if (!offered) co_return base::make_unexpected(std::move(offered.error().message));
  std::string id = offered->transfer_id;
  data::LocalDragOffer ends{
      .cancel =
          [weak, id] {
            if (auto t = weak.lock()) (void)t->cancel(id);
          },
      .end =
          [weak, id](desktop::session::data::Status status) {
            if (auto t = weak.lock()) (void)t->end_local_offer(id, std::move(status));
          },
      .fail = [completion](desktop::session::data::Status status) { completion->deliver(std::move(status)); },
      .verdict =
          [completion](bool accepted) {
            completion->settle(accepted ? ft::DropOutcome::accepted : ft::DropOutcome::refused, ft::kNoEffectYet,
                               false);
          },
  };
  co_return std::optional<OfferedDragFiles>(OfferedDragFiles{std::move(*offered), std::move(ends)});
}

}  // namespace

DragFileOffer SessionFeatures::dropped_file_offers(const std::shared_ptr<ds::TransferTable>& transfers) {
  auto table = file_transfers();
  if (!table || table.get() != transfers.get()) return {};
  std::weak_ptr<ft::TransferTable> weak = table;
  return [weak](std::shared_ptr<data::DragTable> state, std::string drag_id, std::shared_ptr<ds::DroppedFiles> files) {
    return offer_dropped(weak, std::move(state), std::move(drag_id), std::move(files));
  };
}

std::shared_ptr<desktop::session::data::CopyOffers> SessionFeatures::copy_offers(
    const std::shared_ptr<ds::TransferTable>& transfers) {
  auto table = file_transfers();
  if (!table || table.get() != transfers.get()) return nullptr;
  return ft::table_copy_offers(table);
}

void SessionFeatures::serve_content_channel(virtualdesktop::transport::IncomingChannel channel,
                                            std::shared_ptr<ds::TransferTable> transfers) {
  // Only the table this session made serves content; anything else leaves
  // the channel undecided, which refuses it.
  std::shared_ptr<ft::TransferTable> table;
  {
    std::lock_guard lock(mu_);
    table = transfers_.lock();
  }
  if (!table || table.get() != transfers.get()) return;
  base::spawn_detached(executor_, ft::serve_content_channel(std::move(channel), std::move(table)));
}

}  // namespace app::connection
