#pragma once

// The manifest of a session's offer, read once per offer over a content
// channel and verified as it streams (each part is hashed and decoded at
// once; progress counts entries while the manifest still arrives). Readers
// of one offer share one read through the offer's binding cell; a failed
// read leaves the cell empty for the next.

#include <functional>
#include <memory>
#include <optional>

#include "base/async.h"
#include "base/blocking.h"
#include "base/result.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

class DownloadTable;

// What a session's manifest may make this side hold: a bounded number of
// entries and of bytes for them (about 64 MiB of memory at most), so a
// session cannot make us allocate without end.
inline constexpr std::uint64_t kReceivedEntryLimit = 1'000'000;
inline constexpr std::uint64_t kReceivedManifestBytes = 48ull << 20;

// The checks of the messages of one manifest read, one received frame at a
// time: data parts go to the verifier as they come, the end decides; more
// than the limits above is refused with code 8 before it is held.
class ManifestParts {
 public:
  using OnEntry = std::function<void(const virtualdesktop::filetransfer::ManifestEntry&)>;
  // With a pool, the digest is computed on it beside the checks.
  static base::Result<ManifestParts, Status> create(const pb::FileTransferOffer& offer,
                                                    base::BlockingPool* pool = nullptr);
  // Nothing while more parts are wanted; else the verified manifest or why
  // not. Every entry a data part completes goes to `on_entry` once, as it
  // completes.
  std::optional<base::Result<FileManifest, Status>> next(const base::Bytes& frame, const OnEntry& on_entry = {});

 private:
  explicit ManifestParts(virtualdesktop::filetransfer::ManifestVerifier verifier) : verifier_(std::move(verifier)) {}
  std::optional<virtualdesktop::filetransfer::ManifestVerifier> verifier_;
};

// One read, on a channel of its own.
base::Task<base::Result<FileManifest, Status>> read_offer_manifest(std::shared_ptr<RemoteOffer> offer,
                                                                  std::shared_ptr<DownloadTable> table);
// The bound manifest, reading it when needed; a failed read is reported to
// the session once.
base::Task<base::Result<FileManifest, Status>> fetch_manifest_and_report(std::shared_ptr<RemoteOffer> offer);

}  // namespace desktop::session::filetransfer::download
