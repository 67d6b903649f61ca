// The files of the session's drags out of its windows: each drag's offer is
// registered with the session's download side and its manifest read before
// the local drag starts; the local drag source then downloads the files
// through it and confirms the delivery to the session.

#include <memory>
#include <utility>

#include "app/connection/offer_file_downloads.h"
#include "app/connection/session_features.h"

namespace app::connection {

namespace ds = desktop::session;
namespace ft = desktop::session::filetransfer;

DragFilesOpener SessionFeatures::drag_files(const std::shared_ptr<ds::TransferTable>& transfers) {
  auto table = file_transfers();
  if (!table || table.get() != transfers.get()) return {};
  std::weak_ptr<ft::TransferTable> weak = table;
  return [weak](fv1::FileTransferOffer offer) -> base::Task<base::Result<ds::DragSourceFiles, data::Status>> {
    return [](std::weak_ptr<ft::TransferTable> weak,
              fv1::FileTransferOffer offer) -> base::Task<base::Result<ds::DragSourceFiles, data::Status>> {
      auto opened = co_await OfferFileDownloads::open(OfferFileDownloads::downloads_of(weak.lock()), offer);
      if (!opened) co_return base::make_unexpected(std::move(opened.error()));
      auto downloads = std::move(*opened);
      ds::DragSourceFiles files{std::move(offer), downloads->entries(), downloads,
                                std::make_shared<OfferDragReference>(downloads->offer())};
      co_return files;
    }(weak, std::move(offer));
  };
}

}  // namespace app::connection
