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
#include "desktop/session/filetransfer/offers/copied_files.h"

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
