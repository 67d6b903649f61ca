#pragma once

// The file-transfer control channel of a session: opening it with the
// session's transfer table, and the one task that reads every control
// message, joins parts, answers the session's choices of local files,
// applies its results and cancels, and ends every transfer when the channel
// ends. Messages are handled one at a time, in arrival order.

#include <memory>
#include <string>
#include <unordered_set>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/filetransfer/table/transfer_table.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer {

// Null when the session does not offer both file-transfer channel types;
// else the table, with its transfer task started on `runtime`. `generation`
// names the table in transfer commands.
base::Result<std::shared_ptr<TransferTable>, transport::TransportError> start_file_transfers(
    base::Executor runtime, const std::shared_ptr<transport::Connection>& connection,
    const std::unordered_set<std::string>& offered, std::string generation);

base::Task<void> run_transfer_task(transport::ChannelReceiver control, std::shared_ptr<TransferTable> table);

// The answer to the session's choice of files of a local offer.
base::Task<void> answer_file_choice(TransferTable& table, pb::FileTransferRequest request);
// The session finished with a local offer.
void apply_transfer_result(TransferTable& table, pb::FileTransferResult result);

}  // namespace desktop::session::filetransfer
