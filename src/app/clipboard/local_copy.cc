/*
 * Wraps a clipboard snapshot in a data source that reads each format from the wrapped source on
 * demand and caches the result. The clipboard object and its source share one state block, so an
 * offer already handed out keeps that state alive. Reads race against the lease's cancellation,
 * and a result that loses is reported as aborted. The count of filled cells, raised by successful
 * reads, decides whether the copy has offerable content.
 */
#include "app/clipboard/local_copy.h"

#include "base/log.h"
#include "base/race.h"
#include "desktop/session/data/registry/data_operations.h"

namespace app::clipboard {

namespace {

constexpr std::string_view kWorkerLog = "marquen_norla_desktop::clipboard::worker";
constexpr const char* kSuperseded = "the local copy was superseded";

}  // namespace

class LocalClipboard::Source final : public data::DataSource {
 public:
  explicit Source(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  base::Task<data::FormatRead> read(std::string mime_type) override {
    auto guard = data::begin_data_operation();
    if (!guard) co_return base::make_unexpected(guard.error());
    auto cell = inner_->cache.find(mime_type);
    if (cell == inner_->cache.end()) {
      co_return base::make_unexpected(data::new_status(data::Code::not_found, "format not offered"));
    }
    const data::DataLease lease = inner_->lease;
    // Index 0 means the lease was cancelled, index 1 that the read finished. The helper takes its
    // shared pointers by value, so its coroutine frame owns what it uses.
    auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), read_cell(inner_, cell->second, mime_type));
    std::optional<data::FormatRead> kept;
    if (raced.index() == 1) {
      if (!std::get<1>(raced)) inner_->failed.store(true);
      // The lease is consulted again because winning the race does not prove it is still active;
      // if nothing is kept, the caller gets aborted.
      kept = lease.keep_if_active([&] { return std::move(std::get<1>(raced)); });
    }
    if (!kept) co_return base::make_unexpected(data::new_status(data::Code::aborted, kSuperseded));
    co_return std::move(*kept);
  }

  base::Task<data::CopiedFilesRead> copied_files() override {
    // Having no files is a successful empty list, not an error.
    if (!inner_->wrapped.has_files) co_return std::vector<std::string>{};
    const data::DataLease lease = inner_->lease;
    auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), read_files(inner_));
    std::optional<data::CopiedFilesRead> kept;
    if (raced.index() == 1) kept = lease.keep_if_active([&] { return std::move(std::get<1>(raced)); });
    if (!kept) co_return base::make_unexpected(data::new_status(data::Code::aborted, kSuperseded));
    co_return std::move(*kept);
  }

 private:
  static base::Task<data::CopiedFilesRead> read_files(std::shared_ptr<Inner> inner) {
    auto turn = co_await inner->files_init.lock();
    if (inner->files) co_return *inner->files;
    auto got = co_await inner->wrapped.source->copied_files();
    if (!got) {
      base::log::info(kWorkerLog, "the copied files could not be read", {{"code", std::to_string(got.error().code)}});
      co_return got;  // read again for the next offer
    }
    inner->files = *got;
    co_return got;
  }

  static base::Task<data::FormatRead> read_cell(std::shared_ptr<Inner> inner, std::shared_ptr<Cell> cell,
                                                std::string mime_type) {
    // Taking the lock before testing the store makes concurrent readers of one format queue up, so
    // latecomers find the cached value and the cell is counted in filled only once.
    auto turn = co_await cell->init.lock();
    if (cell->store) co_return cell->store;
    auto got = co_await inner->wrapped.source->read(mime_type);
    if (!got) {
      // Only the part before the first semicolon is logged: "text/plain;charset=utf-8" becomes
      // "text/plain", and a type without one is logged whole.
      base::log::info(kWorkerLog, "local clipboard format read failed",
                      {{"mime_type", mime_type.substr(0, mime_type.find(';'))}, {"code", std::to_string(got.error().code)}});
      co_return got;  // the cell stays empty for the next read
    }
    cell->store = *got;
    inner->filled.fetch_add(1);
    co_return got;
  }

  std::shared_ptr<Inner> inner_;
};

LocalClipboard::LocalClipboard(std::uint64_t sequence, ClipboardContent snapshot) : inner_(std::make_shared<Inner>()) {
  inner_->sequence = sequence;
  // Must run before the snapshot is moved from. Duplicates share a cell: formats a, a, b give a
  // cache size of 2.
  for (const auto& type : snapshot.formats) inner_->cache.try_emplace(type, std::make_shared<Cell>());
  inner_->wrapped = std::move(snapshot);
  source_ = std::make_shared<Source>(inner_);
}

ClipboardContent LocalClipboard::offer() const {
  return ClipboardContent{inner_->wrapped.formats, source_, inner_->wrapped.has_files};
}

bool LocalClipboard::has_offerable_content() const {
  // With two cells, filled must reach 2; an empty cache passes at once, since 0 equals 0.
  return inner_->lease.is_active() && inner_->filled.load() == inner_->cache.size();
}

}  // namespace app::clipboard
