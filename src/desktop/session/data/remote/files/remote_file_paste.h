#pragma once

// A paste of a session's copied files into a local application. The paste
// lists its files from the copy's manifest and hands its offer to one
// delivery only; each delivery has a lease of its own, answers the target's
// file operations, and records how it failed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "desktop/session/data/remote/files/remote_file_source.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace desktop::session::data::remote_files {

class PasteDelivery;

class RemoteFilePaste : public std::enable_shared_from_this<RemoteFilePaste> {
  struct PassKey {};

 public:
  // `runtime` is the session's: deliveries run there.
  static std::shared_ptr<RemoteFilePaste> create(base::Executor runtime, std::shared_ptr<const CopySource> source,
                                                 virtualdesktop::filetransfer::FileManifest copied,
                                                 std::shared_ptr<dl::RemoteOffer> offer);
  RemoteFilePaste(PassKey, base::Executor runtime, std::shared_ptr<const CopySource> source,
                  virtualdesktop::filetransfer::FileManifest copied, std::shared_ptr<dl::RemoteOffer> offer)
      : runtime_(std::move(runtime)), source_(std::move(source)), copied_(std::move(copied)), held_(std::move(offer)) {}

  // The first delivery takes the offer; later ones have none.
  std::shared_ptr<PasteDelivery> begin_delivery();

  const base::Executor& runtime() const { return runtime_; }
  const virtualdesktop::filetransfer::FileManifest& copied() const { return copied_; }

 private:
  const base::Executor runtime_;
  const std::shared_ptr<const CopySource> source_;
  const virtualdesktop::filetransfer::FileManifest copied_;
  std::mutex mu_;
  std::shared_ptr<dl::RemoteOffer> held_;
};

class PasteDelivery final : public RemoteFiles, public std::enable_shared_from_this<PasteDelivery> {
 public:
  PasteDelivery(std::shared_ptr<RemoteFilePaste> paste, std::shared_ptr<dl::RemoteOffer> offer);

  base::Task<base::Result<void, Status>> prepare_files() override;
  void answer_delivery(bool accepted) override { answer(accepted, std::nullopt); }
  void answer_delivery_skipping(bool accepted, std::vector<std::string> skipped) override {
    answer(accepted, std::move(skipped));
  }
  void fail_delivery(Status status) override;
  base::Result<RemoteFileReader, Status> open_file(const std::string& file_id) override;

  const DataLease& lease() const { return lease_; }
  bool has_offer() const { return has_offer_; }

 private:
  void answer(bool accepted, std::optional<std::vector<std::string>> skipped);
  void record_failure(Status status);
  // The offer while no failure is recorded.
  std::shared_ptr<dl::RemoteOffer> offer() const;

  const std::shared_ptr<RemoteFilePaste> paste_;
  const DataLease lease_;
  const bool has_offer_;
  mutable std::mutex mu_;
  std::variant<std::shared_ptr<dl::RemoteOffer>, Status> state_;
};

}  // namespace desktop::session::data::remote_files
