#pragma once

// Where a session's copied or dragged files become local files for local
// programs. With the kernel's file system in user space, one private mount
// per user holds a folder for each paste or drag; a paste is answered at once
// with paths in its folder, and the files stream from the session as they
// are read (see mounted_folders.h). Where nothing can be mounted, each paste
// downloads its files into a fresh private folder below the cache folder and
// is answered once they are all there, or refused after 20 seconds while the
// download goes on. The log says which road runs. Whatever an earlier run
// left (a mount of a process that died, downloaded folders) is taken off at
// the start; at the end the mount goes and the cache is emptied.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/notify.h"
#include "base/result.h"
#include "desktop/seamless/remote_files/mounted_folders.h"
#include "desktop/seamless/remote_files/pasted_tree.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "platform/fuse/file_mount.h"

namespace desktop::seamless {

inline constexpr auto kDownloadAnswerLimit = std::chrono::seconds(20);

struct FileRoadPlaces {
  std::string mount_point;  // a private folder; empty: nothing is mounted
  std::string cache_root;   // where the download road's folders go
};

class RemoteFileRoad;

// One copy's or drag's files as a local program asks for them.
class SessionFiles : public std::enable_shared_from_this<SessionFiles> {
 public:
  friend class RemoteFileRoad;
  using ListDone = std::function<void(std::optional<std::vector<std::uint8_t>>)>;

  SessionFiles(std::weak_ptr<RemoteFileRoad> road, desktop::session::SessionOfferFiles files,
               std::shared_ptr<const PastedTree> tree, bool drag);
  // Whatever is still there goes with the last holder.
  ~SessionFiles();

  // The names of the top-level entries, in the offer's order (at least one).
  std::vector<std::string> top_names() const;

  static bool is_file_list(const std::string& mime_type) {
    return mime_type == "text/uri-list" || mime_type == "x-special/gnome-copied-files";
  }
  // The paths of one paste as "text/uri-list", or in the desktop's form
  // ("x-special/gnome-copied-files") when `gnome`; nothing when refused.
  // Conversions with the same `paste` key share that paste (a drag is one).
  void file_list(std::uint64_t paste, bool gnome, ListDone done);
  // The files written into the folder of an XdndDirectSave0 target's `uri`.
  void direct_save(const std::string& uri, std::function<void(bool)> done);
  // A drag out of a session window ended; `reply` hears once whether the
  // drop took the files. Its folder stays for the target until the drag's
  // offer ends (the session ends, or the transfer is cancelled), a newer
  // drag pushes it out, or the program ends.
  void drag_ended(desktop::session::data::DeliveryOutcome outcome,
                  std::function<void(base::Result<bool, desktop::session::data::Status>)> reply);
  // Every folder of these files goes (the copy or the drag's offer ended).
  void end();

 private:
  struct Paste {
    std::shared_ptr<desktop::session::data::DataSource> delivery;
    std::string mounted;  // the folder's name in the mount
    std::string saved;    // the download road's folder
    std::optional<std::vector<std::string>> paths;
    bool running = false;
    std::uint64_t order = 0;
  };
  std::shared_ptr<desktop::session::data::DataSource> delivery_source();
  static base::Task<void> download(std::shared_ptr<SessionFiles> self, std::uint64_t key,
                                   std::shared_ptr<desktop::session::data::DataSource> delivery);
  base::Task<std::optional<std::vector<std::string>>> paths_of(std::uint64_t key);
  void drop(Paste paste);

  const std::weak_ptr<RemoteFileRoad> road_;
  const desktop::session::SessionOfferFiles files_;
  const std::shared_ptr<const PastedTree> tree_;
  const bool drag_;
  desktop::session::data::CancellationSubscription ending_;
  std::mutex mu_;
  bool ended_ = false;
  bool taken_ = false;  // a paste or a save took files
  std::uint64_t next_order_ = 0;
  std::map<std::uint64_t, Paste> pastes_;
  base::Notifier changed_;
};

class RemoteFileRoad : public std::enable_shared_from_this<RemoteFileRoad> {
 public:
  // Sweeps what an earlier run left, then mounts at `places.mount_point`;
  // when that fails, the download road runs.
  static std::shared_ptr<RemoteFileRoad> start(base::Executor runtime, FileRoadPlaces places,
                                               platform::fuse::Mounter mounter = platform::fuse::mount_files);
  RemoteFileRoad(base::Executor runtime, FileRoadPlaces places);
  // The road's end, on the blocking pool: every folder goes, the mount is
  // taken off and the cache emptied. That can wait on the kernel and on
  // fusermount3, so whichever holder lets go last (a runtime task among
  // them) never waits for it.
  ~RemoteFileRoad();
  // Ready once the road's end has run.
  std::shared_future<void> ended() const { return ended_; }
  // The owner lets go of `road` and waits at most `limit` for its end, from
  // a thread outside the runtime; false when it did not end in time.
  static bool close(std::shared_ptr<RemoteFileRoad>& road, std::chrono::milliseconds limit);

  bool mounted() const { return mount_ != nullptr; }
  // A copy's or drag's files; null when they do not fit local files.
  std::shared_ptr<SessionFiles> files_of(const desktop::session::SessionOfferFiles& files, bool drag);

  const base::Executor& runtime() const { return runtime_; }
  const FileRoadPlaces& places() const { return places_; }
  const std::shared_ptr<MountedFolders>& folders() const { return folders_; }

 private:
  const base::Executor runtime_;
  const FileRoadPlaces places_;
  std::promise<void> end_;
  const std::shared_future<void> ended_;
  std::shared_ptr<MountedFolders> folders_;
  std::shared_ptr<platform::fuse::FileMount> mount_;
  // A drag's files outlive the drag: its target may read them long after
  // the drop. The latest ones are kept until they end.
  std::mutex drags_mu_;
  std::deque<std::shared_ptr<SessionFiles>> drags_;
  // Every copy's and drag's files, ended with the road so that no download
  // outlives it.
  std::vector<std::weak_ptr<SessionFiles>> live_;
};

}  // namespace desktop::seamless
