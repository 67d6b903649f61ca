#pragma once

// The preparation of one local offer: the walk (or the provider's entries)
// runs on the blocking pool, the offer's manifest is built and stored with
// its sources in the session's table of transfers, and the offer or the
// reason it failed goes once to whoever holds the offer's handle.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/oneshot.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/preparation/file_walk.h"
#include "desktop/session/filetransfer/preparation/prepared_entry.h"

namespace desktop::session::filetransfer {

// Gives the entries of a native data object; called on a blocking-pool
// thread and may block.
class EntryProvider {
 public:
  virtual ~EntryProvider() = default;
  virtual base::Result<std::vector<PreparedEntry>, Status> prepare_entries(data::DataLease lease,
                                                                          const EntryCallback& on_entry) = 0;
};

// What a preparation starts from.
struct PreparedEntries {
  std::vector<PreparedEntry> entries;  // need no walk
};
struct ChosenPaths {
  std::vector<std::string> paths;  // in the order the user gave them
};
using PreparationSource = std::variant<PreparedEntries, ChosenPaths, std::shared_ptr<EntryProvider>>;

// What a preparation needs of the session's table of transfers, where the
// starter registered the offer (record without manifest, lease, progress
// entry) before starting it.
class PreparationTable {
 public:
  virtual ~PreparationTable() = default;
  // The progress of the offer counts one more entry; on the walk's thread.
  virtual void add_prepared_entry(const std::string& transfer_id, const pb::FileEntry& entry) = 0;
  // Under the lock of local offers: when the offer's record still exists and
  // its lease is active, stores the manifest and the sources (releasing
  // those stored before) and records the manifest's totals in the progress;
  // otherwise stores nothing and answers false.
  virtual bool store_prepared_offer(const std::string& transfer_id, const FileManifest& manifest,
                                    FileSources sources) = 0;
  // Ends the offer with a failure.
  virtual void end_local_offer(const std::string& transfer_id, Status status) = 0;
  // Cancels the transfer (nothing once it has ended).
  virtual void cancel(const std::string& transfer_id) = 0;
};

using PreparationResult = base::Result<pb::FileTransferOffer, Status>;

struct PreparationStart {
  PreparationSource source;
  std::string transfer_id;
  // The preparation's admission as a running data operation, or the refusal.
  base::Result<data::DataOperationGuard, Status> admission;
  std::shared_ptr<PreparationTable> table;
  data::DataLease lease;
  base::ReplySender<PreparationResult> result;
};

// Gives its result only through `start.result`; a result nobody waits for
// any more cancels the transfer.
base::Task<void> run_file_preparation(PreparationStart start);

// What the starter of a local offer waits on, once. Released before it gave
// an offer, it cancels the transfer.
class LocalOfferHandle {
 public:
  LocalOfferHandle(base::ReplyReceiver<PreparationResult> result, std::string transfer_id,
                   std::shared_ptr<PreparationTable> table)
      : result_(std::move(result)), transfer_id_(std::move(transfer_id)), table_(std::move(table)) {}
  LocalOfferHandle(LocalOfferHandle&& o) noexcept;
  LocalOfferHandle& operator=(LocalOfferHandle&&) = delete;
  LocalOfferHandle(const LocalOfferHandle&) = delete;
  ~LocalOfferHandle();

  const std::string& transfer_id() const { return transfer_id_; }

  // Consumes the handle.
  static base::Task<PreparationResult> wait(LocalOfferHandle handle);

 private:
  std::optional<base::ReplyReceiver<PreparationResult>> result_;
  std::string transfer_id_;
  std::shared_ptr<PreparationTable> table_;
  bool disarmed_ = false;
};

// Starts `run_file_preparation` detached on `ex` and gives its handle.
LocalOfferHandle start_file_preparation(const base::Executor& ex, PreparationSource source, std::string transfer_id,
                                        base::Result<data::DataOperationGuard, Status> admission,
                                        std::shared_ptr<PreparationTable> table, data::DataLease lease);

// The result of a clipboard publication's preparation with the publication's
// sequence number.
struct ClipboardPreparation {
  PreparationResult result;
  std::uint64_t sequence = 0;
};

// Waits on `handle` and posts its result to the clipboard publication's queue.
base::Task<void> report_clipboard_preparation(LocalOfferHandle handle, std::uint64_t sequence,
                                              base::Sender<ClipboardPreparation> queue);

}  // namespace desktop::session::filetransfer
