#pragma once

// Local copies and drags turned into local offers of the session's transfer
// table: registered first (id, lease, progress entry, record without
// manifest), then prepared by their own task; or made ready at once from
// entries prepared before.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/serve/offered_data.h"
#include "desktop/session/filetransfer/preparation/file_preparation.h"
#include "desktop/session/filetransfer/table/transfer_table.h"

namespace desktop::session::filetransfer {

// Starts the offer of a copy's or a drag's files (the two differ only in the
// form of their files) and gives the handle its starter waits on.
LocalOfferHandle start_local_offer(const std::shared_ptr<TransferTable>& table, PreparationSource files,
                                   OfferCompletion completion);

// What the drag state answers when a drag's files are asked for: the
// entry's finished offer, the handle of the offer started now from its
// pending files (with the drag's lease to race the wait against), or why
// neither.
struct ReadyOffer {
  pb::FileTransferOffer offer;
};
struct StartedOffer {
  LocalOfferHandle handle;
  data::DataLease lease;
};
using OfferCopiedFilesResult = std::variant<ReadyOffer, StartedOffer, Status>;

// {5, "no such drag"}; {9, "the files are being prepared"} while an offer
// started from the drag's files is not stored yet; {9, "the session offers no
// file transfers"} without `table` (the files stay taken); {1, "the drag
// ended"} when the drag went while its offer was started, which cancels it.
OfferCopiedFilesResult offer_copied_files(data::DragTable& state, const std::shared_ptr<TransferTable>& table,
                                          const std::string& drag_id);
// The started offer finished: the drag's Ready answer from now on. A drag
// that went meanwhile has its offer cancelled instead.
void store_copied_offer(data::DragTable& state, TransferTable* table, const std::string& drag_id,
                        const pb::FileTransferOffer& offer);
// The drag's one offer for whoever asks: ready, or started, waited on while
// the drag lasts and stored.
base::Task<base::Result<pb::FileTransferOffer, Status>> drag_files_offer(std::shared_ptr<data::DragTable> state,
                                                                        std::weak_ptr<TransferTable> table,
                                                                        std::string drag_id);
// The session's requests for the files of the drags in `state`.
std::shared_ptr<data::DragFileOffers> table_drag_offers(std::weak_ptr<TransferTable> table,
                                                        std::weak_ptr<data::DragTable> state);

// Local files dropped on a session window, for the drag registered in
// `state` under `drag_id`: its paths become the entry's pending files and
// its offer is made of them at once (`drag_files_offer`); the paths are
// walked like any chosen paths (links and special files refused, nothing
// outside them read). The session storing the files settles `completion`
// (effect 2, or 1 for none); any other end fails it.
base::Task<base::Result<pb::FileTransferOffer, Status>> offer_dropped_files(
    std::shared_ptr<data::DragTable> state, std::shared_ptr<TransferTable> table, std::string drag_id,
    std::vector<std::string> paths, std::shared_ptr<DragCompletion> completion);

// The drag state goes: every drag's lease ends, and a drop the session had
// not decided yet is refused.
void abandon_pending_deliveries(data::DragTable& state);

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
