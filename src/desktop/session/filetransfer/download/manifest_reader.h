#pragma once

// The manifest of a session's offer, read once per offer over a content
// channel and verified as it streams (each part is hashed and decoded at
// once; progress counts entries while the manifest still arrives). Readers
// of one offer share one read through the offer's binding cell; a failed
// read leaves the cell empty for the next.

#include <memory>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

class DownloadTable;

// One read, on a channel of its own.
base::Task<base::Result<FileManifest, Status>> read_offer_manifest(std::shared_ptr<RemoteOffer> offer,
                                                                  std::shared_ptr<DownloadTable> table);
// The bound manifest, reading it when needed; a failed read is reported to
// the session once.
base::Task<base::Result<FileManifest, Status>> fetch_manifest_and_report(std::shared_ptr<RemoteOffer> offer);

}  // namespace desktop::session::filetransfer::download
