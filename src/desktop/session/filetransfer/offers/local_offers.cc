#include "desktop/session/filetransfer/offers/local_offers.h"

#include <utility>

namespace desktop::session::filetransfer {

namespace {

// What a preparation reaches of the table; it does not keep the table alive.
class TablePreparation final : public PreparationTable {
 public:
  explicit TablePreparation(std::weak_ptr<TransferTable> table) : table_(std::move(table)) {}

  void add_prepared_entry(const std::string& transfer_id, const pb::FileEntry& entry) override {
    if (auto t = table_.lock()) t->progress().add_entry(transfer_id, entry);
  }
  bool store_prepared_offer(const std::string& transfer_id, const FileManifest& manifest,
                            FileSources sources) override {
    auto t = table_.lock();
    if (!t) return false;
    return t->with_local_offers([&](auto& offers) {
      auto it = offers.find(transfer_id);
      if (it == offers.end() || !it->second.lease.is_active()) return false;
      it->second.manifest = manifest;
      it->second.sources = std::move(sources);
      t->progress().set_manifest({manifest.offer(), manifest.entries()});
      return true;
    });
  }
  void end_local_offer(const std::string& transfer_id, Status status) override {
    if (auto t = table_.lock()) (void)t->end_local_offer(transfer_id, std::move(status));
  }
  void cancel(const std::string& transfer_id) override {
    if (auto t = table_.lock()) (void)t->cancel(transfer_id);
  }

 private:
  std::weak_ptr<TransferTable> table_;
};

}  // namespace

LocalOfferHandle start_local_offer(const std::shared_ptr<TransferTable>& table, PreparationSource files,
                                   OfferCompletion completion) {
  std::string id = table->new_upload_id();
  data::DataLease lease;
  table->progress().begin(id, TransferDirection::upload);
  LocalOffer offer;
  offer.lease = lease;
  offer.completion = std::move(completion);
  table->insert_local_offer(id, std::move(offer));
  auto admission = data::begin_data_operation();
  return start_file_preparation(table->runtime(), std::move(files), std::move(id), std::move(admission),
                                std::make_shared<TablePreparation>(table), std::move(lease));
}

LocalOfferHandle offer_dropped_files(const std::shared_ptr<TransferTable>& table, std::vector<std::string> paths,
                                     std::shared_ptr<DragCompletion> completion, std::function<void()> failed) {
  return start_local_offer(table, ChosenPaths{std::move(paths)},
                           drag_offer_completion(std::move(completion), std::move(failed)));
}

base::Result<pb::FileTransferOffer, Status> offer_prepared_files(TransferTable& table,
                                                                  std::vector<PreparedEntry> entries,
                                                                  OfferCompletion completion) {
  std::string id = table.new_upload_id();
  auto manifest = build_local_offer(id, entries);
  if (!manifest) return base::make_unexpected(data::new_status(data::Code::invalid_argument, manifest.error()));
  table.progress().begin_prepared({manifest->offer(), manifest->entries()}, TransferDirection::upload,
                                  TransferPhase::waiting);
  LocalOffer offer;
  offer.sources = index_file_sources(std::move(entries));
  offer.manifest = *manifest;
  offer.completion = std::move(completion);
  table.insert_local_offer(id, std::move(offer));
  return manifest->offer();
}

std::optional<base::Result<pb::FileTransferOffer, Status>> prepare_copy_offer(const data::DataLease& lease,
                                                                              std::vector<PreparedEntry> entries,
                                                                              TransferTable& table,
                                                                              OfferCompletion completion) {
  return lease.keep_if_active(
      [&] { return offer_prepared_files(table, std::move(entries), std::move(completion)); });
}

base::Result<std::vector<PreparedEntry>, Status> collect_file_entries(
    const std::shared_ptr<const std::vector<pb::FileEntry>>& entries, const SourceLookup& lookup) {
  std::vector<PreparedEntry> out;
  if (!entries) return out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    PreparedEntry prepared{e, nullptr};
    if (e.type == pb::FileEntryType{1}) {
      auto source = lookup(e.file_id);
      if (!source) return base::make_unexpected(std::move(source.error()));
      prepared.source = std::move(*source);
    }
    out.push_back(std::move(prepared));
  }
  return out;
}

}  // namespace desktop::session::filetransfer
