#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/notify.h"
#include "desktop/seamless/drag_source/remote_files.h"

namespace desktop::seamless {

// A session offer's files as local files, for a drag or a copy (see
// remote_files.h): asked for as a file list they are downloaded once into a
// fresh private folder below `cache_root`, which later and concurrent
// requests share; each request is answered within the limit. An
// XdndDirectSave0 target gets its own download into its folder.
class RemoteFileCopy final : public std::enable_shared_from_this<RemoteFileCopy> {
 public:
  // `downloaded` runs once the shared download is complete (a failed one is
  // tried again by the next request).
  RemoteFileCopy(RemoteFilePlan plan, std::shared_ptr<FileDownloads> downloads, std::string cache_root,
                 base::Executor runtime, std::function<void()> downloaded = {});

  // The local paths as "text/uri-list", or as "x-special/gnome-copied-files"
  // when `gnome`; nothing when refused.
  void file_list(bool gnome, std::function<void(std::optional<std::vector<std::uint8_t>>)> done);
  void direct_save(const std::string& uri, std::function<void(bool)> done);

  static bool is_file_list(const std::string& mime_type) {
    return mime_type == "text/uri-list" || mime_type == "x-special/gnome-copied-files";
  }

 private:
  static base::Task<void> request(std::shared_ptr<RemoteFileCopy> self, bool gnome,
                                  std::function<void(std::optional<std::vector<std::uint8_t>>)> done);
  static base::Task<void> download(std::shared_ptr<RemoteFileCopy> self, std::shared_ptr<Destination> destination);
  base::Task<std::optional<std::vector<std::string>>> downloaded();
  void finish(std::optional<std::vector<std::string>> paths);

  const RemoteFilePlan plan_;
  const std::shared_ptr<FileDownloads> downloads_;
  const std::string cache_root_;
  const base::Executor runtime_;
  std::function<void()> on_downloaded_;

  std::mutex mu_;
  bool running_ = false;                           // one download at a time
  std::optional<std::vector<std::string>> paths_;  // the finished download
  base::Notifier finished_;
};

}  // namespace desktop::seamless
