// The files of the session's drags out of its windows and of its copies:
// each offer is registered with the session's download side and its
// manifest read before the local drag starts or the copy is published; the
// local side then reads the files through the source this makes.

#include <memory>
#include <utility>

#include "app/connection/session_features.h"
#include "desktop/session/data/remote/files/offered_files.h"
#include "desktop/session/filetransfer/download/session_downloads.h"

namespace app::connection {

namespace ds = desktop::session;
namespace ft = desktop::session::filetransfer;
namespace rf = desktop::session::data::remote_files;

namespace {

// The download table installed in the session's transfer table, or null.
std::shared_ptr<ft::download::DownloadTable> downloads_of(const std::shared_ptr<ft::TransferTable>& table) {
  if (!table) return nullptr;
  auto side = std::dynamic_pointer_cast<ft::download::SessionDownloads>(table->download_side());
  return side ? side->downloads() : nullptr;
}

}  // namespace

OfferFilesOpener SessionFeatures::offered_files(const std::shared_ptr<ds::TransferTable>& transfers,
                                                std::shared_ptr<Connection> connection) {
  auto table = file_transfers();
  if (!table || table.get() != transfers.get()) return {};
  std::weak_ptr<ft::TransferTable> weak = table;
  return [weak, connection, executor = executor_](fv1::FileTransferOffer offer,
                                                   std::shared_ptr<data::DataSource> formats, data::OfferSource source,
                                                   data::DataLease lease) {
    return [](std::weak_ptr<ft::TransferTable> weak, std::shared_ptr<Connection> connection, base::Executor executor,
              fv1::FileTransferOffer offer, std::shared_ptr<data::DataSource> formats, data::OfferSource source,
              data::DataLease lease) -> base::Task<base::Result<ds::SessionOfferFiles, data::Status>> {
      auto downloads = downloads_of(weak.lock());
      if (auto* copy = std::get_if<dtv1::ClipboardSource>(&source)) {
        co_return co_await rf::open_copied_files(std::move(executor), std::move(downloads), std::move(offer),
                                                 std::move(formats), *copy, std::move(lease), std::move(connection));
      }
      co_return co_await rf::open_dragged_files(std::move(downloads), std::move(offer), std::move(formats),
                                                std::get<std::string>(std::move(source)));
    }(weak, connection, executor, std::move(offer), std::move(formats), std::move(source), std::move(lease));
  };
}

}  // namespace app::connection
