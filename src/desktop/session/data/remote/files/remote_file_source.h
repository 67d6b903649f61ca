#pragma once

// The files of a remote copy, or of a drag out of a session window, as the
// native side (drop targets, clipboard readers, drag sources) takes them:
// preparing them (the offer's manifest bound and the session's confirmation
// of the choice), opening one for range reads, and the target's answer. The
// answers never wait: the work they cause runs as detached download tasks,
// which report to the session themselves.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/status.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::data::remote_files {

namespace dl = ::desktop::session::filetransfer::download;

// One remote file opened by a native reader. read_at blocks its calling
// thread, which must not be a thread of the session's runtime.
class RemoteFileReader {
 public:
  explicit RemoteFileReader(dl::ResolvedFile file) : file_(std::move(file)) {}
  // At most 65536 bytes; empty at or past the end.
  base::Result<base::Bytes, Status> read_at(std::uint64_t offset, std::uint64_t length) const;
  const dl::ResolvedFile& file() const { return file_; }

 private:
  dl::ResolvedFile file_;
};

// What the native side uses of a remote copy or drag that may carry files.
class RemoteFiles {
 public:
  virtual ~RemoteFiles() = default;
  virtual base::Task<base::Result<void, Status>> prepare_files() = 0;
  virtual void answer_delivery(bool accepted) = 0;
  virtual void answer_delivery_skipping(bool accepted, std::vector<std::string> skipped) = 0;
  virtual void fail_delivery(Status status) = 0;
  virtual base::Result<RemoteFileReader, Status> open_file(const std::string& file_id) = 0;
};

// The copy-or-drag record of the session data exchange: a drag names
// itself, a clipboard copy does not; the lease lasts while it is current.
struct CopySource {
  std::optional<std::string> drag;
  DataLease lease;
};

// The native drag of a session window, told how the delivery of its files
// ended.
class DragFilesSink {
 public:
  virtual ~DragFilesSink() = default;
  // The target answered a drag that expects a files answer.
  virtual void files_answered(const std::string& drag_id, const std::optional<std::string>& second_id,
                              const std::optional<Status>& failure, bool accepted) = 0;
  // Any other drag: only that it ended.
  virtual void drag_ended(const std::string& drag_id) = 0;
  // Marks the drag finished and wakes its native window.
  virtual void finish() = 0;
};

struct RemoteSourceReference {
  std::mutex mu;
  std::string drag_id;
  std::optional<std::string> second_id;
  bool expects_files = false;
  std::shared_ptr<DragFilesSink> sink;
};

// Hands the outcome of a delivery (accepted or not, or a failure) to the drag.
void post_download_event(RemoteSourceReference& reference, const base::Result<bool, Status>& outcome);

// The offer form: the manifest bound and the choice confirmed, every
// failure reported to the session once.
base::Task<base::Result<void, Status>> prepare_offer_delivery(std::shared_ptr<dl::RemoteOffer> offer);

class RemoteFilePaste;
class PasteDelivery;

class RemoteFileSource final : public RemoteFiles {
 public:
  // The session's offer behind the copy or drag; `drag` when the target is a
  // drag out of a session window that wants to hear the outcome.
  static std::shared_ptr<RemoteFileSource> for_offer(std::shared_ptr<const CopySource> source,
                                                     std::shared_ptr<dl::RemoteOffer> offer,
                                                     std::shared_ptr<RemoteSourceReference> drag = nullptr);
  // A paste of copied files: the operations go to its delivery, made on first use.
  static std::shared_ptr<RemoteFileSource> for_paste(std::shared_ptr<const CopySource> source,
                                                     std::shared_ptr<RemoteFilePaste> paste);
  // A copy or drag without files.
  static std::shared_ptr<RemoteFileSource> without_files(std::shared_ptr<const CopySource> source);

  base::Task<base::Result<void, Status>> prepare_files() override;
  void answer_delivery(bool accepted) override;
  void answer_delivery_skipping(bool accepted, std::vector<std::string> skipped) override;
  void fail_delivery(Status status) override;
  base::Result<RemoteFileReader, Status> open_file(const std::string& file_id) override;

  RemoteFileSource(std::shared_ptr<const CopySource> source, std::shared_ptr<dl::RemoteOffer> offer,
                   std::shared_ptr<RemoteSourceReference> drag)
      : source_(std::move(source)), offer_(std::move(offer)), drag_(std::move(drag)) {}

 private:
  Status source_ended() const;
  std::function<void(base::Result<void, Status>)> tell_drag() const;
  std::shared_ptr<PasteDelivery> delivery();

  std::shared_ptr<const CopySource> source_;
  std::shared_ptr<dl::RemoteOffer> offer_;  // the offer form
  std::shared_ptr<RemoteSourceReference> drag_;
  std::shared_ptr<RemoteFilePaste> paste_;  // the paste form
  std::mutex delivery_mu_;
  std::shared_ptr<PasteDelivery> delivery_;
};

}  // namespace desktop::session::data::remote_files
