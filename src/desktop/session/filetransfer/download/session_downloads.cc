/*
 * Connects a session's transfer table to its download side. Installing builds a DownloadTable
 * whose callbacks reach back into the transfer table, wraps it in a SessionDownloads and hands
 * that to the transfer table. From then on calls about downloads pass through to the
 * DownloadTable, while a failed part is looked up by transfer id and sent as the offer's result.
 */
#include "desktop/session/filetransfer/download/session_downloads.h"

#include <utility>

#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

std::shared_ptr<SessionDownloads> SessionDownloads::install(const std::shared_ptr<TransferTable>& table,
                                                            StorageAllowance::Limits storage) {
  // The callbacks hold the table weakly. The table is given the download side below, so strong
  // handles here could form a cycle that keeps both alive.
  std::weak_ptr<TransferTable> weak = table;
  auto downloads = DownloadTable::create(DownloadTableParts{
      .executor = table->runtime(),
      .connection = table->connection(),
      .progress = table->progress(),
      .send_control = [weak](pb::FileTransferMessage message) -> base::Task<base::Result<void, Status>> {
        // The locked handle lives in the coroutine frame and keeps the table alive until the send
        // completes.
        auto t = weak.lock();
        if (!t) co_return base::make_unexpected(data::new_status(Code::unavailable, kFileChannelEnded));
        co_return co_await serve_file_channel(std::move(message), *t);
      },
      .control_ended = [weak] {
        auto t = weak.lock();
        // A table that is gone counts as ended, just like a closed one.
        return !t || t->closed();
      },
      .next_request_id = [weak]() -> std::uint64_t {
        auto t = weak.lock();
        // Gives 0 when the table is gone.
        return t ? t->take_number() : 0;
      },
      .offer_ended =
          [weak](const std::string& transfer_id) {
            if (auto t = weak.lock()) {
              t->mark_ended(transfer_id);
              t->drop_pending_parts(transfer_id);
            }
          },
      .is_ended =
          [weak](const std::string& transfer_id) {
            auto t = weak.lock();
            // With the table gone the answer is false, as it is for the local offer question
            // below.
            return t && t->is_ended(transfer_id);
          },
      .is_local_offer =
          [weak](const std::string& transfer_id) {
            auto t = weak.lock();
            return t && t->with_local_offers([&](auto& offers) { return offers.contains(transfer_id); });
          },
      .storage = std::move(storage),
  });
  auto side = std::make_shared<SessionDownloads>(std::move(downloads));
  table->set_download_side(side);
  return side;
}

std::optional<vft::FileManifest> SessionDownloads::lookup_download(const std::string& transfer_id) {
  auto binding = downloads_->lookup_download(transfer_id);
  if (!binding) return std::nullopt;
  // Only the manifest is passed on; the record bound with it is dropped here.
  return std::move(binding->manifest);
}

void SessionDownloads::confirm_download_choice(pb::FileTransferResponse response) {
  downloads_->confirm_download_choice(response);
}

bool SessionDownloads::cancel_download(const std::string& transfer_id) { return downloads_->cancel_download(transfer_id); }

void SessionDownloads::close_downloads() { downloads_->close_downloads(); }

base::Task<void> SessionDownloads::report_part_failure(std::string transfer_id, Status status) {
  auto offer = downloads_->find_offer(transfer_id);
  // A failure that comes late, for an unknown offer or one that has finished or lost its lease, is
  // ignored.
  if (!offer || !offer->live()) co_return;
  (void)co_await send_transfer_result(std::move(offer), std::move(status));
}

}  // namespace desktop::session::filetransfer::download
