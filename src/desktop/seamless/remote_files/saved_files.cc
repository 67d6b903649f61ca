/*
 * Places the entries of a manifest in a folder, one after another in the manifest's order.
 * save_files has the writer create directories and hands each file to save_file, which tries a
 * link if asked to and otherwise copies the bytes from the source's reader. Each step on the disk
 * is awaited before the next begins, and the first failure ends the whole save with its status.
 */
#include "desktop/seamless/remote_files/saved_files.h"

#include <optional>
#include <utility>

#include "base/blocking.h"

namespace desktop::seamless {

namespace {

namespace data = desktop::session::data;

constexpr std::uint64_t kPiece = 65536;

// Used both when the source ends before the declared size and when it goes on after it.
base::unexpected<Status> short_file() {
  return base::make_unexpected(data::new_status(data::Code::data_loss, "the downloaded file does not match its offer"));
}

// One file: linked once verified, or read piece by piece, written
// nameless and named once complete.
base::Task<base::Result<std::string, Status>> save_file(data::DataSource& source, const fv1::FileEntry& entry,
                                                        std::shared_ptr<FolderWriter> writer, SaveMode mode) {
  auto reader = source.open_file(entry.file_id);
  if (!reader) co_return base::make_unexpected(std::move(reader.error()));
  // An empty file skips the link and the loop below; the read at its end is what waits for its
  // verification.
  if (mode == SaveMode::link && entry.size_bytes > 0) {
    auto stored = co_await (*reader)->stored_path();
    if (!stored) co_return base::make_unexpected(std::move(stored.error()));
    if (*stored) {
      auto linked = co_await base::spawn_blocking([&] { return writer->link_file(entry, **stored); });
      if (!linked) co_return base::make_unexpected(std::move(linked.error()));
      // No name here is not an error: the link could not be made, and the file is copied instead.
      if (*linked) co_return std::move(**linked);
    }
  }
  auto begun = co_await base::spawn_blocking([&] { return writer->begin_file(entry); });
  if (!begun) co_return base::make_unexpected(std::move(begun.error()));
  auto file = std::make_shared<FolderWriter::PendingFile>(std::move(*begun));
  // A file of 150000 bytes is asked for as 65536, 65536 and 18928. A shorter answer is fine, as
  // `at` moves on by what came.
  for (std::uint64_t at = 0; at < entry.size_bytes;) {
    auto bytes = co_await (*reader)->read_at(at, std::min(kPiece, entry.size_bytes - at));
    if (!bytes) co_return base::make_unexpected(std::move(bytes.error()));
    // An empty answer would leave `at` in place and repeat the loop forever; an overlong one would
    // write past the declared size.
    if (bytes->empty() || bytes->size() > entry.size_bytes - at) co_return short_file();
    auto wrote = co_await base::spawn_blocking([&] { return file->write(bytes->span()); });
    if (!wrote) co_return base::make_unexpected(std::move(wrote.error()));
    at += bytes->size();
  }
  // Nothing follows the declared end (for an empty file: it was verified).
  auto end = co_await (*reader)->read_at(entry.size_bytes, 1);
  if (!end) co_return base::make_unexpected(std::move(end.error()));
  if (!end->empty()) co_return short_file();
  co_return co_await base::spawn_blocking([&] { return writer->name_file(std::move(*file)); });
}

}  // namespace

base::Task<base::Result<std::vector<std::string>, Status>> save_files(
    std::shared_ptr<data::DataSource> source, virtualdesktop::filetransfer::FileManifest manifest,
    std::shared_ptr<FolderWriter> writer, SaveMode mode) {
  std::vector<std::string> top;
  for (const auto listed : manifest.entries()) {
    // The writer takes protocol entries; a copy per entry is nothing beside its I/O.
    const fv1::FileEntry e = listed.to_proto();
    base::Result<std::string, Status> placed;
    if (e.type == fv1::FileEntryType::Directory) {
      placed = co_await base::spawn_blocking([&] { return writer->add_directory(e); });
    } else {
      placed = co_await save_file(*source, e, writer, mode);
    }
    if (!placed) co_return base::make_unexpected(std::move(placed.error()));
    // Built from the name the writer gave back, not the one in the entry. Entries inside a
    // directory are left out, as their parent's path covers them.
    if (e.parent_id.empty()) top.push_back(writer->path() + "/" + *placed);
  }
  co_return top;
}

}  // namespace desktop::seamless
