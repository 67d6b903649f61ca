#pragma once

// Local copies and drags turned into local offers of the session's transfer
// table: registered first (id, lease, progress entry, record without
// manifest), then prepared by their own task; or made ready at once from
// entries prepared before.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/session/filetransfer/preparation/file_preparation.h"
#include "desktop/session/filetransfer/table/transfer_table.h"

namespace desktop::session::filetransfer {

// Starts the offer of a copy's or a drag's files (the two differ only in the
// form of their files) and gives the handle its starter waits on.
LocalOfferHandle start_local_offer(const std::shared_ptr<TransferTable>& table, PreparationSource files,
                                   OfferCompletion completion);

// Local files dropped on a session window as a drag offer: the dropped
// paths are walked like any chosen paths (links and special files refused,
// nothing outside them read). The handle gives the DragStart's offer once
// the walk is done, or why not; released unwaited it cancels the offer. The
// session storing the files settles `completion` (effect 2, or 1 for none);
// any other end fails it and then runs `failed` (the drag's status ends).
LocalOfferHandle offer_dropped_files(const std::shared_ptr<TransferTable>& table, std::vector<std::string> paths,
                                     std::shared_ptr<DragCompletion> completion, std::function<void()> failed = {});

// A ready offer of entries prepared before; nothing runs for it.
base::Result<pb::FileTransferOffer, Status> offer_prepared_files(TransferTable& table,
                                                                  std::vector<PreparedEntry> entries,
                                                                  OfferCompletion completion);

// `offer_prepared_files` while the copy's lease is active; nothing (and
// nothing registered) once it has ended.
std::optional<base::Result<pb::FileTransferOffer, Status>> prepare_copy_offer(const data::DataLease& lease,
                                                                              std::vector<PreparedEntry> entries,
                                                                              TransferTable& table,
                                                                              OfferCompletion completion);

// A drop's files as prepared entries: each regular file's source from
// `lookup`, whose first failure ends the conversion.
using SourceLookup = std::function<base::Result<std::shared_ptr<FileSource>, Status>(const std::string& file_id)>;
base::Result<std::vector<PreparedEntry>, Status> collect_file_entries(
    const std::shared_ptr<const std::vector<pb::FileEntry>>& entries, const SourceLookup& lookup);

}  // namespace desktop::session::filetransfer
