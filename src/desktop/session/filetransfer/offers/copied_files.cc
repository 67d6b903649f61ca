#include "desktop/session/filetransfer/offers/copied_files.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/race.h"
#include "desktop/session/filetransfer/offers/local_offers.h"

namespace desktop::session::filetransfer {

namespace {

constexpr const char* kSuperseded = "the copy was superseded";
// Each read of the content's files makes an offer the session asked for;
// one content never holds more than this many, whatever the session sends.
constexpr std::size_t kOffersPerCopy = 32;

// The content's offer ended while the session asked for its files.
base::unexpected<Status> offer_ended() {
  return base::make_unexpected(data::new_status(data::Code::aborted, "the offer ended"));
}

base::unexpected<Status> no_transfers() {
  return base::make_unexpected(data::new_status(data::Code::failed_precondition, "the session offers no file transfers"));
}

class TableCopiedFiles final : public data::CopiedFiles {
 public:
  TableCopiedFiles(std::weak_ptr<TransferTable> table, pb::FileTransferOffer announced,
                   std::vector<PreparedEntry> entries)
      : table_(std::move(table)), announced_(std::move(announced)), entries_(std::move(entries)) {
    ids_.push_back(announced_.transfer_id);
  }

  const pb::FileTransferOffer& announced() const override { return announced_; }

  base::Result<pb::FileTransferOffer, Status> offer_again(const data::DataLease& lease) override {
    auto table = table_.lock();
    if (!table) return no_transfers();
    std::lock_guard lock(mu_);
    if (!lease.is_active()) return offer_ended();
    if (made_ >= kOffersPerCopy) {
      return base::make_unexpected(
          data::new_status(data::Code::resource_exhausted, "the copied files were offered too many times"));
    }
    auto made = prepare_copy_offer(lease, entries_, *table, nullptr);
    if (!made) return offer_ended();
    if (!*made) return base::make_unexpected(data::new_status(data::Code::invalid_argument, made->error().message));
    ++made_;
    ids_.push_back(made->value().transfer_id);
    return std::move(made->value());
  }

  void withdraw() override {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      ids = std::exchange(ids_, {});
    }
    auto table = table_.lock();
    if (!table) return;
    for (const auto& id : ids) table->supersede_copy(id);
  }

 private:
  const std::weak_ptr<TransferTable> table_;
  const pb::FileTransferOffer announced_;
  const std::vector<PreparedEntry> entries_;  // their sources are shared by every offer made of them
  std::mutex mu_;
  std::vector<std::string> ids_;  // the offers not withdrawn yet, the announced one first
  std::size_t made_ = 1;          // every offer made, the announced one included
};

class TableCopyOffers final : public data::CopyOffers {
 public:
  explicit TableCopyOffers(std::weak_ptr<TransferTable> table) : table_(std::move(table)) {}

  base::Task<base::Result<std::shared_ptr<data::CopiedFiles>, Status>> offer_copied_files(
      std::vector<std::string> paths, data::DataLease lease) override {
    auto table = table_.lock();
    if (!table) co_return no_transfers();
    auto handle = start_local_offer(table, ChosenPaths{std::move(paths)}, nullptr);
    const std::string id = handle.transfer_id();
    auto raced =
        co_await base::race(base::RaceStart::in_order, lease.cancelled(), LocalOfferHandle::wait(std::move(handle)));
    if (raced.index() == 0) {
      // The content's end drops the wait; a wait that got the offer as it
      // lost disarmed the handle, so the offer ends here (once either way).
      table->supersede_copy(id);
      co_return base::make_unexpected(data::new_status(data::Code::aborted, kSuperseded));
    }
    auto& prepared = std::get<1>(raced);
    if (!prepared) co_return base::make_unexpected(std::move(prepared.error()));
    auto entries = table->lookup_local_offer_entries(id);
    if (!entries) {
      table->supersede_copy(id);
      co_return base::make_unexpected(std::move(entries.error()));
    }
    co_return std::make_shared<TableCopiedFiles>(table, std::move(*prepared), std::move(*entries));
  }

 private:
  std::weak_ptr<TransferTable> table_;
};

}  // namespace

std::shared_ptr<data::CopyOffers> table_copy_offers(const std::shared_ptr<TransferTable>& table) {
  return std::make_shared<TableCopyOffers>(table);
}

}  // namespace desktop::session::filetransfer
