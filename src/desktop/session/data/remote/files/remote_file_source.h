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
#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "desktop/session/data/status.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::data::remote_files {

namespace dl = ::desktop::session::filetransfer::download;
namespace fv1 = ::marquen::norla::filetransfer::v1;

// The copy-or-drag record of the session data exchange: a drag names
// itself, a clipboard copy does not; the lease lasts while it is current.
struct CopySource {
  std::optional<std::string> drag;
  DataLease lease;
};

// {10, "the drag ended"} or {10, "the copy was superseded"}.
Status source_ended(const CopySource& source);

// The most one read of a pasted file gives.
inline constexpr std::uint64_t kPastedReadPiece = 65536;

// One chosen file of an offer. Early ranges are served as they arrive, the
// last bytes once the whole file was verified.
class OfferedFileReader final : public PastedFileReader {
 public:
  explicit OfferedFileReader(dl::ResolvedFile file) : file_(std::move(file)) {}
  base::Task<base::Result<base::Bytes, Status>> read_at(std::uint64_t offset, std::uint64_t length) override;
  std::optional<base::Result<std::size_t, Status>> read_ready(std::uint64_t offset, std::span<std::uint8_t> out) override;
  base::Task<void> ready(std::uint64_t offset, std::uint64_t length) override;
  std::uint64_t arrived() const override;
  bool verified() const override;
  base::Task<base::Result<std::optional<std::string>, Status>> stored_path() override;
  const dl::ResolvedFile& file() const { return file_; }

 private:
  dl::ResolvedFile file_;
};

// The offer's manifest bound and the choice confirmed; every failure is
// reported to the session once.
base::Task<base::Result<void, Status>> prepare_offer_delivery(std::shared_ptr<dl::RemoteOffer> offer);
// A target's answer for an offer: what it took (accepted: the files it
// started to read; skipped: none; cancelled: the transfer is cancelled), or
// the files it skipped.
void answer_delivery(const std::shared_ptr<dl::RemoteOffer>& offer, DeliveryOutcome outcome);
void answer_delivery_skipping(const std::shared_ptr<dl::RemoteOffer>& offer, DeliveryOutcome outcome,
                              std::vector<std::string> skipped);
// The read of a chosen file of the offer when its manifest is bound and the
// bytes are there already (see PastedFileReader::read_ready); nothing else.
std::optional<base::Result<std::size_t, Status>> read_ready_offered(const std::shared_ptr<dl::RemoteOffer>& offer,
                                                                   const std::string& file_id, std::uint64_t offset,
                                                                   std::span<std::uint8_t> out);
// The bytes of a chosen file of the offer that arrived so far (0 before
// its manifest is bound).
std::uint64_t arrived_offered(const std::shared_ptr<dl::RemoteOffer>& offer, const std::string& file_id);
// The file downloaded and verified whole, and the path its bytes are kept under.
base::Task<base::Result<std::optional<std::string>, Status>> stored_path_of(dl::ResolvedFile file);
// A chosen regular file of the offer, as a reader.
base::Result<std::shared_ptr<PastedFileReader>, Status> open_offered_file(const std::shared_ptr<dl::RemoteOffer>& offer,
                                                                          const std::string& file_id);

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
