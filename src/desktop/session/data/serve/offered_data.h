#pragma once

// What this client offers a session: the current local clipboard offer and
// the local drags into the session, each with its media types, its source
// and its lease. Looked up under their own locks, never held across a wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace desktop::session::data {

// The copied files of one local clipboard content once prepared as a file
// offer of the session's transfers; made by the transfer side.
class CopiedFiles {
 public:
  virtual ~CopiedFiles() = default;
  // The offer announced with the content.
  virtual const ::marquen::norla::filetransfer::v1::FileTransferOffer& announced() const = 0;
  // A new offer of the same prepared files for one more read by the session
  // (each read takes an offer of its own); refused once `lease` has ended.
  virtual base::Result<::marquen::norla::filetransfer::v1::FileTransferOffer, Status> offer_again(
      const DataLease& lease) = 0;
  // The content was released: every offer made of it ends, except those the
  // session already chose files from.
  virtual void withdraw() = 0;
};

// Turns copied local paths into the first file offer of their content.
class CopyOffers {
 public:
  virtual ~CopyOffers() = default;
  // The preparation ends, its offer with it, once `lease` ends first.
  virtual base::Task<base::Result<std::shared_ptr<CopiedFiles>, Status>> offer_copied_files(
      std::vector<std::string> paths, DataLease lease) = 0;
};

struct OfferedClipboard {
  std::uint64_t sequence = 0;
  std::vector<std::string> mime_types;
  std::shared_ptr<DataSource> source;
  DataLease lease;
  // The content carries copied files; `files` once they were offered.
  bool has_files = false;
  std::shared_ptr<CopiedFiles> files = nullptr;
};

struct ClipboardOfferSlot {
  std::mutex mu;
  std::optional<OfferedClipboard> current;
};

// What a drag's file offer tells the drag when it ends: the ids of the files
// the session stored, or why it ended.
using DragOfferEnd = std::function<void(base::Result<std::vector<std::string>, Status>)>;

struct LocalDrag {
  std::vector<std::string> mime_types;
  std::shared_ptr<DataSource> source;
  DataLease lease;
  // The offer of the drag's files once made.
  std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer> file_offer = std::nullopt;
  // The drag's local paths still to be offered; `files_taken` once an offer
  // was started from them, which then carries `started_id`.
  std::optional<std::vector<std::string>> pending_files = std::nullopt;
  bool files_taken = false;
  std::optional<std::string> started_id = std::nullopt;
  // Given to the offer made of the files; `abandon` refuses the drag's drop
  // when the drag state goes before the session decided it.
  DragOfferEnd completion = nullptr;
  std::function<void()> abandon = nullptr;
};

struct DragTable {
  std::mutex mu;
  std::unordered_map<std::string, LocalDrag> drags;
};

// Answers the session's request for a drag's files with the drag's offer,
// made by the transfer side from the drag's pending files.
class DragFileOffers {
 public:
  virtual ~DragFileOffers() = default;
  virtual base::Task<base::Result<::marquen::norla::filetransfer::v1::FileTransferOffer, Status>> files_of(
      std::string drag_id) = 0;
};

// Where the session's data requests are answered from; any may be absent
// (the session has no clipboard or no drag channel).
struct ServedOffers {
  std::shared_ptr<ClipboardOfferSlot> clipboard;
  std::shared_ptr<DragTable> drags;
  std::shared_ptr<DragFileOffers> drag_files = nullptr;
};

}  // namespace desktop::session::data
