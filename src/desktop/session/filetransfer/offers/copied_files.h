#pragma once

// Copied local files offered to a session through its transfer table: the
// copied paths are walked like any chosen paths into the offer announced
// with the clipboard content, and every later read of the content's files
// gets an offer of its own from the same prepared entries. Releasing the
// content ends the offers the session has not chosen from.

#include <memory>

#include "desktop/session/data/serve/offered_data.h"
#include "desktop/session/filetransfer/table/transfer_table.h"

namespace desktop::session::filetransfer {

// The copy offers of `table`; they do not keep the table alive, and once it
// is gone copied files are refused as "the session offers no file transfers".
std::shared_ptr<data::CopyOffers> table_copy_offers(const std::shared_ptr<TransferTable>& table);

}  // namespace desktop::session::filetransfer
