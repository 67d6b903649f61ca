#pragma once

// The download side installed in a session's transfer table: the table's
// transfer task hands it the session's answers, cancels and part failures,
// and the end of the control channel; downloads send through the table's
// control channel lock and number their requests from its counter.

#include <memory>

#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/table/transfer_table.h"

namespace desktop::session::filetransfer::download {

class SessionDownloads final : public filetransfer::DownloadSide {
 public:
  // Makes the download table of `table` and installs it there.
  static std::shared_ptr<SessionDownloads> install(const std::shared_ptr<TransferTable>& table,
                                                   StorageAllowance::Limits storage = {});
  explicit SessionDownloads(std::shared_ptr<DownloadTable> downloads) : downloads_(std::move(downloads)) {}

  const std::shared_ptr<DownloadTable>& downloads() const { return downloads_; }

  std::optional<vft::FileManifest> lookup_download(const std::string& transfer_id) override;
  void confirm_download_choice(pb::FileTransferResponse response) override;
  bool cancel_download(const std::string& transfer_id) override;
  void close_downloads() override;
  base::Task<void> report_part_failure(std::string transfer_id, Status status) override;
  bool holds_offer(const std::string& transfer_id) override { return downloads_->holds_offer(transfer_id); }

 private:
  std::shared_ptr<DownloadTable> downloads_;
};

}  // namespace desktop::session::filetransfer::download
