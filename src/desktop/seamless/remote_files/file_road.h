#pragma once

// Where a session's copied or dragged files become local files for local
// programs. With the kernel's file system in user space, one private mount
// per user holds a folder for each paste or drag; a paste is answered at once
// with paths in its folder, and the files stream from the session as they
// are read (see mounted_folders.h). Where nothing can be mounted, a copy's or
// drag's files are downloaded once, whoever asks, into a fresh private
// folder below the cache folder (verified files are linked there from the
// downloads' store, not copied); a paste is answered once they are all
// there, or refused after 20 seconds while the download goes on for the next
// paste. Each paste is a delivery of its own: a newer copy stops new pastes
// of the older one, while those under way go on until they are read whole or
// their transfer ends; only pastes that are over, or were never opened, make
// room for newer ones. The log says which road runs. Whatever an earlier run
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
#include "base/task.h"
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
  // The files written into the folder of an XdndDirectSave0 target's `uri`;
  // a save not done within 20 seconds is called off and what it wrote goes.
  void direct_save(const std::string& uri, std::function<void(bool)> done);
  // A drag out of a session window ended; `reply` hears once whether the
  // drop took the files. Its folder stays for the target until the drag's
  // offer ends (the session ends, or the transfer is cancelled), a newer
  // drag pushes it out once it is not being read, or the program ends.
  void drag_ended(desktop::session::data::DeliveryOutcome outcome,
                  std::function<void(base::Result<bool, desktop::session::data::Status>)> reply);
  // Every folder of these files goes (the drag's offer ended, the road ends).
  void end();
  // The drag was given up before its native drag ran (it could not take
  // the pointer): the files are let go and their transfer cancelled, with
  // the caller's place in the log; the session hears of the drag's end
  // from the drag itself.
  void abandon(const char* caller_file = __builtin_FILE(), int caller_line = __builtin_LINE(),
               int caller_column = __builtin_COLUMN());
  // A newer copy took the place of this one: no paste starts any more, and
  // what pastes keep going on for goes as soon as nothing reads it.
  void supersede();
  // Nothing would be lost if these files went: every paste is over or was
  // never opened, and no download runs for a paste that waits.
  bool idle() const;

 private:
  struct Paste {
    std::shared_ptr<desktop::session::data::DataSource> delivery;
    std::string mounted;  // the folder's name in the mount
    std::vector<std::string> paths;
    std::uint64_t order = 0;
    bool over = false;  // read whole, taken off, or its transfer ended
    std::optional<base::JoinHandle<void>> watch;  // hears the end of its transfer
  };
  // The download road's one download of these files.
  struct Download {
    std::shared_ptr<desktop::session::data::DataSource> delivery;
    std::string folder;
    std::optional<std::vector<std::string>> paths;
    bool running = true;
    std::size_t waiting = 0;  // pastes waiting for it
  };
  std::shared_ptr<desktop::session::data::DataSource> delivery_source();
  base::Task<std::optional<std::vector<std::string>>> paths_of(std::uint64_t key);
  base::Task<std::optional<std::vector<std::string>>> mounted_paths(std::shared_ptr<RemoteFileRoad> road,
                                                                    std::uint64_t key);
  base::Task<std::optional<std::vector<std::string>>> downloaded_paths(std::shared_ptr<RemoteFileRoad> road);
  static base::Task<void> download(std::shared_ptr<SessionFiles> self, std::shared_ptr<Download> record);
  // A paste's delivery was answered or its transfer ended.
  void paste_over(std::uint64_t key);
  // Called with mu_ held: whether a superseded copy has anything left to keep.
  bool keeps_something() const;
  void drop(Paste paste);
  void drop(std::shared_ptr<Download> download);

  const std::weak_ptr<RemoteFileRoad> road_;
  const desktop::session::SessionOfferFiles files_;
  const std::shared_ptr<const PastedTree> tree_;
  const bool drag_;
  desktop::session::data::CancellationSubscription ending_;
  mutable std::mutex mu_;
  bool ended_ = false;
  bool superseded_ = false;
  bool taken_ = false;  // a paste or a save took files
  std::uint64_t next_order_ = 0;
  std::map<std::uint64_t, Paste> pastes_;  // the mount's
  std::shared_ptr<Download> download_;     // the download road's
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
  // A copy's or drag's files; null when they do not fit local files. The
  // layout takes time in proportion to the offer's entries: callers on the
  // runtime call it on the blocking pool.
  std::shared_ptr<SessionFiles> files_of(const desktop::session::SessionOfferFiles& files, bool drag);

  const base::Executor& runtime() const { return runtime_; }
  const FileRoadPlaces& places() const { return places_; }
  const std::shared_ptr<MountedFolders>& folders() const { return folders_; }

 private:
  friend class SessionFiles;
  // Superseded copies whose pastes are still read are kept here until
  // nothing is left of them; beyond a bound the oldest idle one goes.
  void keep(std::shared_ptr<SessionFiles> files);
  void let_go(const SessionFiles* files);

  const base::Executor runtime_;
  const FileRoadPlaces places_;
  std::promise<void> end_;
  const std::shared_future<void> ended_;
  std::shared_ptr<MountedFolders> folders_;
  std::shared_ptr<platform::fuse::FileMount> mount_;
  std::mutex drags_mu_;
  // A drag's files outlive the drag: its target may read them long after
  // the drop. The latest ones are kept until they end.
  std::deque<std::shared_ptr<SessionFiles>> drags_;
  std::deque<std::shared_ptr<SessionFiles>> kept_;
  // Every copy's and drag's files, ended with the road so that no download
  // outlives it.
  std::vector<std::weak_ptr<SessionFiles>> live_;
};

}  // namespace desktop::seamless
