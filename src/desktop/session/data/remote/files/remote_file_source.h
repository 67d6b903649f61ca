#pragma once

// The files of a session's copy, or of a drag out of a session window, as
// the local side takes them: a data source whose formats are the session's
// and whose file operations prepare the offer behind the files (its
// manifest bound and the session's confirmation of the choice), open one
// file for range reads, and take the target's answer. A copy's files go to
// one paste delivery per paste (see remote_file_paste.h), each with an offer
// of its own. The answers never wait: the work they cause runs as detached
// download tasks, which report to the session themselves.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/remote/files/offer_delivery.h"

namespace desktop::session::data::remote_files {

class RemoteFilePaste;
class PasteDelivery;

// What a paste delivers for `file_id`, under the copy's or drag's lease so
// that it cannot end half-way: the paste's file (`paste`, when the files are
// a copy's), the offered file (`offer`, a drag's), {5, "no files were
// offered"} without either; nothing once the lease has ended.
std::optional<base::Result<std::shared_ptr<PastedFileReader>, Status>> resolve_pasted_files(
    const DataLease& lease, const std::function<std::shared_ptr<PasteDelivery>()>& paste,
    const std::shared_ptr<dl::RemoteOffer>& offer, const std::string& file_id);

class RemoteFileSource final : public DataSource {
 public:
  // `formats` reads the copy's or drag's formats.
  // The session's offer behind a drag.
  static std::shared_ptr<RemoteFileSource> for_offer(std::shared_ptr<DataSource> formats,
                                                     std::shared_ptr<const CopySource> source,
                                                     std::shared_ptr<dl::RemoteOffer> offer);
  // A copy's files, pasted in deliveries of their own.
  static std::shared_ptr<RemoteFileSource> for_paste(std::shared_ptr<DataSource> formats,
                                                     std::shared_ptr<const CopySource> source,
                                                     std::shared_ptr<RemoteFilePaste> paste);
  // A copy or drag without files.
  static std::shared_ptr<RemoteFileSource> without_files(std::shared_ptr<DataSource> formats,
                                                         std::shared_ptr<const CopySource> source);

  base::Task<FormatRead> read(std::string mime_type) override;
  // A paste's next delivery; nothing for the other forms.
  std::shared_ptr<DataSource> delegate() override;
  base::Task<base::Result<void, Status>> files_ready() override;
  void delivered(DeliveryOutcome outcome) override;
  void delivered_files(DeliveryOutcome outcome, std::vector<std::string> skipped) override;
  void failed(Status status) override;
  base::Task<void> transfer_ended() override;
  base::Result<std::shared_ptr<PastedFileReader>, Status> open_file(const std::string& file_id) override;

  const CopySource& source() const { return *source_; }

  RemoteFileSource(std::shared_ptr<DataSource> formats, std::shared_ptr<const CopySource> source,
                   std::shared_ptr<dl::RemoteOffer> offer, std::shared_ptr<RemoteFilePaste> paste)
      : formats_(std::move(formats)), source_(std::move(source)), offer_(std::move(offer)), paste_(std::move(paste)) {}

 private:
  // The paste form's own delivery, made on first use.
  std::shared_ptr<PasteDelivery> delivery();

  const std::shared_ptr<DataSource> formats_;
  const std::shared_ptr<const CopySource> source_;
  const std::shared_ptr<dl::RemoteOffer> offer_;     // the offer form
  const std::shared_ptr<RemoteFilePaste> paste_;     // the paste form
  std::mutex delivery_mu_;
  std::shared_ptr<PasteDelivery> delivery_;
};

}  // namespace desktop::session::data::remote_files
