#pragma once

// The content channels the session opens to read a local offer: one
// FileContentRequest per channel, answered with the offer's manifest or one
// chosen file as data pieces and an end carrying the SHA-256 of every byte
// sent, or with an error end. The end of the offer's lease ends every
// stream at its next wake-up.

#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/filetransfer/table/transfer_table.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer {

// The session's channel is served and dropped in every path.
base::Task<void> serve_content_channel(transport::IncomingChannel incoming, std::shared_ptr<TransferTable> table);

enum class ManifestStreamOutcome { finished, lease_ended };
// One full pass over the manifest's bytes; the channel is closed with 1 after
// the end was sent, and left open when a data send failed.
base::Task<ManifestStreamOutcome> stream_offer_manifest(vft::FileManifest manifest, transport::Channel& channel,
                                                        data::DataLease lease);

// One chosen file of an offer, as its stream needs it.
struct ServedFile {
  pb::FileEntry entry;
  std::shared_ptr<FileSource> source;
  data::DataLease lease;
};
// Nothing when there is no offer, it is still being prepared, or the id is
// not a file of it with a source.
std::optional<ServedFile> resolve_served_file(const LocalOffer* offer, const std::string& file_id);

enum class FileStreamOutcome { completed, stopped, cancelled };
// The file's bytes in pieces of at most 262144, each read on the blocking
// pool, and an end: the digest, or the status that stopped it.
base::Task<FileStreamOutcome> stream_offered_file(transport::Channel& channel, const std::string& transfer_id,
                                                  ServedFile file, TransferProgress progress);

// The error answer of a request; the channel is closed with 1 either way.
base::Task<void> send_content_error(transport::Channel& channel, Status status);

}  // namespace desktop::session::filetransfer
