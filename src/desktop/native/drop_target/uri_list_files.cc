/*
 * Turns the URI list offered by a drop or a clipboard copy into local file paths. A call to
 * paths() fetches the data once from the source, checks its length, then gathers and parses the
 * bytes on a blocking worker. An unreadable or malformed list fails the whole call with a
 * data_loss status, while refused entries are merely counted and left out.
 */
#include "desktop/native/drop_target/uri_list_files.h"

#include "base/blocking.h"
#include "base/log.h"
#include "platform/xdnd/dropped_files.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::native {

UriListFiles::UriListFiles(std::shared_ptr<data::DataSource> source, std::string local_host, std::string mime_type)
    : source_(std::move(source)), local_host_(std::move(local_host)), mime_type_(std::move(mime_type)) {}

base::Task<base::Result<std::vector<std::string>, data::Status>> UriListFiles::paths() {
  auto read = co_await source_->read(mime_type_);
  if (!read) co_return base::make_unexpected(read.error());
  const auto& store = *read;
  // Checked before any byte is copied, so this limit also bounds the string built below.
  if (store->length() > platform::xdnd::kMaxUriListBytes) {
    co_return base::make_unexpected(data::new_status(data::Code::data_loss, "the dropped file list is too long"));
  }
  // The closure owns its host string, its format flag and a copy of the store handle, so the
  // worker never reaches back into this object.
  auto list = co_await base::spawn_blocking(
      [store, host = local_host_, gnome = mime_type_ == "x-special/gnome-copied-files"]()
          -> base::Result<platform::xdnd::DroppedPaths, std::string> {
        std::string text;
        for (std::uint64_t at = 0; at < store->length();) {
          auto chunk = store->read_chunk(at, data::kStoreIoLimit);
          // An empty chunk counts as a failure because the position would otherwise stop advancing
          // and the loop would never end.
          if (!chunk || chunk->empty()) return base::make_unexpected(std::string("the dropped file list cannot be read"));
          text.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
          at += chunk->size();
        }
        if (gnome) {
          auto copied = platform::xdnd::parse_gnome_copied_files(text);
          if (!copied) return base::make_unexpected(copied.error());
          return platform::xdnd::local_files_and_folders(copied->uris, host);
        }
        auto uris = platform::xdnd::parse_uri_list(text);
        if (!uris) return base::make_unexpected(uris.error());
        return platform::xdnd::local_files_and_folders(*uris, host);
      });
  if (!list) co_return base::make_unexpected(data::new_status(data::Code::data_loss, list.error()));
  if (list->refused > 0) {
    base::log::info("desktop_seamless::files", "dropped entries that are no local files were left out",
                    {{"refused", list->refused}, {"kept", list->paths.size()}});
  }
  // The paths are a member of the local result, so without the explicit move they would be copied.
  co_return std::move(list->paths);
}

}  // namespace desktop::native
