// The files of the session's drags out of its windows and of its copies:
// each offer is registered with the session's download side and its manifest
// read before the local drag starts or the copy is published; the local
// side then downloads the files through it and confirms the delivery to the
// session.

#include <memory>
#include <utility>

#include "app/connection/offer_file_downloads.h"
#include "app/connection/session_features.h"

namespace app::connection {

namespace ds = desktop::session;
namespace ft = desktop::session::filetransfer;

OfferFilesOpener SessionFeatures::offered_files(const std::shared_ptr<ds::TransferTable>& transfers, bool clipboard) {
  auto table = file_transfers();
  if (!table || table.get() != transfers.get()) return {};
  std::weak_ptr<ft::TransferTable> weak = table;
  return [weak, clipboard](fv1::FileTransferOffer offer) -> base::Task<base::Result<ds::SessionOfferFiles, data::Status>> {
    return [](std::weak_ptr<ft::TransferTable> weak, fv1::FileTransferOffer offer,
              bool clipboard) -> base::Task<base::Result<ds::SessionOfferFiles, data::Status>> {
      auto opened = co_await OfferFileDownloads::open(OfferFileDownloads::downloads_of(weak.lock()), offer, clipboard);
      if (!opened) co_return base::make_unexpected(std::move(opened.error()));
      auto downloads = std::move(*opened);
      ds::SessionOfferFiles files{std::move(offer), downloads->entries(), downloads,
                                std::make_shared<OfferFilesReference>(downloads->offer())};
      co_return files;
    }(weak, std::move(offer), clipboard);
  };
}

}  // namespace app::connection
