#pragma once

// What every form of a session's files shares once an offer is behind them:
// the copy-or-drag record they hang off, the reader of one chosen file, and
// the steps that bind the offer's manifest, take the target's answer and
// open a file for range reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

}  // namespace desktop::session::data::remote_files
