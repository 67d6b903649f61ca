#include "desktop/session/filetransfer/download/stored_file.h"

#include <algorithm>
#include <utility>

namespace desktop::session::filetransfer::download {

namespace {
constexpr std::uint64_t kReadLimit = data::kStoreIoLimit;
}

base::Result<base::Bytes, StoreIoError> StoredContent::read(std::uint64_t offset, std::uint64_t max) const {
  auto r = store_->read_chunk(offset, static_cast<std::size_t>(std::min(max, kReadLimit)));
  if (!r) return base::make_unexpected(StoreIoError{std::move(r.error().text)});
  return std::move(*r);
}

void StoredFile::hold(StorageAllowance::Hold hold) {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<NotYet>(result_)) hold_ = std::move(hold);
}

base::Result<void, StoreIoError> StoredFile::open_locked() {
  if (file_) return {};
  auto w = data::FormatWriter::create();
  if (!w) return base::make_unexpected(StoreIoError{std::move(w.error().text)});
  file_.emplace(std::move(*w));
  return {};
}

base::Result<std::uint64_t, StoreIoError> StoredFile::write(std::span<const std::uint8_t> chunk) {
  std::uint64_t published = 0;
  {
    std::lock_guard lock(mu_);
    if (!std::holds_alternative<NotYet>(result_)) return base::make_unexpected(StoreIoError{"the file has ended"});
    if (auto opened = open_locked(); !opened) return base::make_unexpected(std::move(opened.error()));
    // FormatWriter feeds the digest exactly the bytes each write took.
    auto wrote = file_->write_all(chunk);
    if (!wrote) return base::make_unexpected(StoreIoError{std::move(wrote.error().text)});
    written_len_ = file_->written();
    published = written_len_;
  }
  written_.notify_all();
  return published;
}

base::Result<SharedContent, StoreIoError> StoredFile::finish() {
  std::optional<data::FormatWriter> file;
  StorageAllowance::Hold hold;
  {
    std::lock_guard lock(mu_);
    file = std::exchange(file_, std::nullopt);
    hold = std::move(hold_);
  }
  if (!file) {
    // A file that received no bytes still gets its (empty) content.
    auto w = data::FormatWriter::create();
    if (!w) return base::make_unexpected(StoreIoError{std::move(w.error().text)});
    file.emplace(std::move(*w));
  }
  return std::make_shared<const StoredContent>(std::move(*file).finish(), std::move(hold));
}

std::uint64_t StoredFile::written_len() const {
  std::lock_guard lock(mu_);
  return written_len_;
}

FileResult StoredFile::snapshot_result() const {
  std::lock_guard lock(mu_);
  return result_;
}

base::Result<std::optional<base::Bytes>, Status> StoredFile::read_at(std::uint64_t offset, std::uint64_t max,
                                                                     std::uint64_t bound) const {
  using R = base::Result<std::optional<base::Bytes>, Status>;
  auto unreadable = [] { return R(base::make_unexpected(data::new_status(Code::resource_exhausted, "the file could not be read"))); };
  std::lock_guard lock(mu_);
  if (const auto* content = std::get_if<SharedContent>(&result_)) {
    auto bytes = (*content)->read(offset, max);
    if (!bytes) return unreadable();
    return R(std::optional<base::Bytes>(std::move(*bytes)));
  }
  if (const auto* failed = std::get_if<Status>(&result_)) return R(base::make_unexpected(*failed));
  const std::uint64_t n = std::min(max, kReadLimit);
  const std::uint64_t end = offset > UINT64_MAX - n ? UINT64_MAX : offset + n;
  // A range that reaches the declared end is served only once verified.
  if (!file_ || end >= bound || end > written_len_) return R(std::nullopt);
  auto bytes = file_->read_back(offset, static_cast<std::size_t>(n));
  if (!bytes || bytes->size() != n) return unreadable();
  return R(std::optional<base::Bytes>(std::move(*bytes)));
}

void StoredFile::store_result(FileResult result) {
  std::optional<data::FormatWriter> closing;
  StorageAllowance::Hold released;
  {
    std::lock_guard lock(mu_);
    if (std::holds_alternative<NotYet>(result_) && !std::holds_alternative<NotYet>(result)) {
      closing = std::exchange(file_, std::nullopt);
      if (std::holds_alternative<Status>(result)) released = std::move(hold_);
      result_ = std::move(result);
    }
  }
  closing.reset();  // a failed file's bytes go with its last handle
  written_.notify_all();
}

}  // namespace desktop::session::filetransfer::download
