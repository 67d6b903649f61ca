#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/notify.h"
#include "desktop/seamless/drag_source/remote_files.h"
#include "platform/xdnd/drag_data.h"

namespace desktop::seamless {

// The drag's files as local files (see remote_files.h): asked for as
// "text/uri-list" or "x-special/gnome-copied-files" they are downloaded once
// into a fresh private folder below `cache_root` (later and concurrent
// requests share that download), for XdndDirectSave0 into the target's
// folder; every other format comes from `inner`.
class RemoteFilesData final : public platform::xdnd::DragData,
                              public std::enable_shared_from_this<RemoteFilesData> {
 public:
  RemoteFilesData(std::shared_ptr<platform::xdnd::DragData> inner, RemoteFilePlan plan,
                  std::shared_ptr<FileDownloads> downloads, std::string cache_root, base::Executor runtime);
  void fetch(const std::string& mime_type,
             std::function<void(std::optional<std::vector<std::uint8_t>>)> done) override;
  void direct_save(const std::string& uri, std::function<void(bool)> done) override;

 private:
  std::shared_ptr<platform::xdnd::DragData> inner_;
  RemoteFilePlan plan_;
  std::shared_ptr<FileDownloads> downloads_;
  std::string cache_root_;
  base::Executor runtime_;

  static base::Task<void> request(std::shared_ptr<RemoteFilesData> self, bool gnome,
                                  std::function<void(std::optional<std::vector<std::uint8_t>>)> done);
  static base::Task<void> download(std::shared_ptr<RemoteFilesData> self, std::shared_ptr<Destination> destination);
  base::Task<std::optional<std::vector<std::string>>> downloaded();

  std::mutex mu_;
  bool running_ = false;                           // one download at a time
  std::optional<std::vector<std::string>> paths_;  // the finished download
  base::Notifier finished_;
};

}  // namespace desktop::seamless
