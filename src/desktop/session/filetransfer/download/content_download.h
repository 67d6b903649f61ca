#pragma once

// The download of one chosen file: once per offer the session confirms the
// choice of all the offer's files; then the file's bytes arrive on a content
// channel of their own, are written to its StoredFile as they come (a part's
// credit goes back only once it is written, so reception is paced by the
// disk), and are checked against the declared size and the SHA-256 the
// session sends at the end.

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

inline constexpr const char* kContentChannelType = "marquen.norla.filetransfer.v1.content";
inline constexpr std::size_t kContentPartLimit = 262144;
inline constexpr auto kContentReceiveWait = std::chrono::seconds(30);
inline constexpr auto kChoiceConfirmWait = std::chrono::seconds(30);

// Asks the session to confirm every entry of the bound manifest; run as the
// initialiser of the offer's choice cell.
base::Task<base::Result<void, Status>> confirm_file_choice(std::shared_ptr<RemoteOffer> offer);
// The choice cell: confirmed once per offer, however many files ask.
base::Task<base::Result<void, Status>> ensure_choice_confirmed(std::shared_ptr<RemoteOffer> offer);

base::Task<base::Result<SharedContent, Status>> download_file_content(ResolvedFile file);

// Starts the file's download task once. Whatever keeps it from starting is
// recorded as the file's result, so no reader waits for a task that never ran.
void start_file_download(const ResolvedFile& file);
// Starts the file's download if needed and waits until it is stored.
base::Task<base::Result<SharedContent, Status>> download_file(ResolvedFile file);
// Waits until a file whose download runs is stored, or fails, or its offer ends.
base::Task<base::Result<SharedContent, Status>> wait_stored_file(ResolvedFile file);

// The task: races the content download against the offer's lease, records
// the outcome, and reports a failure to the session.
base::Task<void> run_file_download(ResolvedFile file, data::DataOperationGuard guard);

}  // namespace desktop::session::filetransfer::download
