#pragma once

// A session's drag or copy offer as the files a local target writes out:
// the offer is registered with the session's download side and its manifest
// read and verified before the drag starts or the copy is published (the
// local types and names come from it); each file is then streamed into the
// target's sink as it arrives, its last bytes only once verified. The
// reference tells the session how the target took the files.

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/seamless/drag_source/native_drag.h"
#include "desktop/seamless/drag_source/remote_files.h"
#include "desktop/session/data/status.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/table/transfer_table.h"

namespace app::connection {

namespace fv1 = ::marquen::norla::filetransfer::v1;

class OfferFileDownloads final : public desktop::seamless::FileDownloads {
 public:
  using Status = desktop::session::data::Status;
  using RemoteOffer = desktop::session::filetransfer::download::RemoteOffer;

  // Registers the session's `offer` (of a copy when `clipboard`, else of a
  // drag) with `downloads` and reads its manifest.
  static base::Task<base::Result<std::shared_ptr<OfferFileDownloads>, Status>> open(
      std::shared_ptr<desktop::session::filetransfer::download::DownloadTable> downloads,
      fv1::FileTransferOffer offer, bool clipboard);
  // The download table installed in the session's transfer table, or null.
  static std::shared_ptr<desktop::session::filetransfer::download::DownloadTable> downloads_of(
      const std::shared_ptr<desktop::session::filetransfer::TransferTable>& table);

  OfferFileDownloads(std::shared_ptr<RemoteOffer> offer, std::vector<fv1::FileEntry> entries)
      : offer_(std::move(offer)), entries_(std::move(entries)) {}

  // The verified manifest's entries, parents first.
  const std::vector<fv1::FileEntry>& entries() const { return entries_; }
  const std::shared_ptr<RemoteOffer>& offer() const { return offer_; }

  base::Task<base::Result<void, Status>> download(std::string file_id,
                                                  desktop::seamless::DownloadSink& sink) override;

 private:
  std::shared_ptr<RemoteOffer> offer_;
  std::vector<fv1::FileEntry> entries_;
};

// The reference of a session drag or copy that offers files: files the
// target took complete the delivery (the session gets the transfer's
// result), any other end cancels the transfer. The reply is whether the
// files were delivered.
class OfferFilesReference final : public desktop::seamless::RemoteDragReference {
 public:
  explicit OfferFilesReference(std::shared_ptr<OfferFileDownloads::RemoteOffer> offer) : offer_(std::move(offer)) {}
  void confirm_files(desktop::seamless::DeliveryOutcome outcome,
                     std::function<void(base::Result<bool, desktop::session::data::Status>)> reply) override;

 private:
  std::shared_ptr<OfferFileDownloads::RemoteOffer> offer_;
};

}  // namespace app::connection
