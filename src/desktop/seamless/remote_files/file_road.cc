#include "desktop/seamless/remote_files/file_road.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/seamless/remote_files/saved_files.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::seamless {

namespace {

namespace data = desktop::session::data;
namespace fs = std::filesystem;

constexpr std::string_view kLog = "desktop_seamless::files";
// The pastes one copy keeps at once; a program pasting again and again
// takes the oldest folder that is not being read off.
constexpr std::size_t kMaxPastes = 32;
// The drags whose files stay for their targets, and the superseded copies
// whose pastes are still read: beyond these the oldest idle one goes.
constexpr std::size_t kKeptDrags = 16;
constexpr std::size_t kKeptCopies = 16;

// `path` and the folders above it that are missing, each 0700; the last one
// must be this user's and private.
base::Result<void, std::string> make_private_folder(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  if (!p.has_parent_path() || p.parent_path() == p) return base::make_unexpected("no folder for " + path);
  if (!fs::exists(p.parent_path(), ec)) {
    if (auto parent = make_private_folder(p.parent_path().string()); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::make_unexpected("cannot make " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::make_unexpected(path + " is not a private folder");
  }
  return {};
}

std::vector<std::uint8_t> file_list_of(const std::vector<std::string>& paths, bool gnome) {
  std::vector<std::string> uris;
  uris.reserve(paths.size());
  for (const auto& p : paths) uris.push_back(platform::xdnd::file_uri_from_path(p));
  auto text = gnome ? platform::xdnd::format_gnome_copied_files(uris) : platform::xdnd::format_uri_list(uris);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void remove_tree(const std::string& path) {
  // A paste's own folder may be going at the same time, which remove_all
  // reports as a missing entry and stops at: go again.
  for (int tries = 0; tries < 8; ++tries) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec || !fs::exists(fs::symlink_status(path, ec))) return;
  }
}

// Takes the oldest idle files out of `list` when it holds more than
// `bound`; null when it does not, or when every one of them is in use.
std::shared_ptr<SessionFiles> push_out(std::deque<std::shared_ptr<SessionFiles>>& list, std::size_t bound) {
  if (list.size() <= bound) return nullptr;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!(*it)->idle()) continue;
    auto out = std::move(*it);
    list.erase(it);
    return out;
  }
  return nullptr;
}

}  // namespace

// --- the road ----------------------------------------------------------------

std::shared_ptr<RemoteFileRoad> RemoteFileRoad::start(base::Executor runtime, FileRoadPlaces places,
                                                      platform::fuse::Mounter mounter) {
  auto road = std::make_shared<RemoteFileRoad>(std::move(runtime), std::move(places));
  const auto& at = road->places_;
  // What a run that ended without cleaning up left behind.
  if (!at.cache_root.empty()) remove_tree(at.cache_root);
  std::string why = "no folder for the mount";
  if (!at.mount_point.empty()) {
    if (auto swept = platform::fuse::unmount_stale(at.mount_point); !swept) {
      base::log::info(kLog, "a stale mount of the session's files stays", {{"error", swept.error()}});
    }
    auto made = make_private_folder(at.mount_point);
    if (made) {
      road->folders_ = std::make_shared<MountedFolders>(road->runtime_);
      auto mounted = mounter(at.mount_point, road->folders_);
      if (mounted) {
        road->mount_ = std::shared_ptr<platform::fuse::FileMount>(std::move(*mounted));
        road->folders_->set_mount(road->mount_);
        base::log::info(kLog, "the session's files are served from a mount", {{"path", at.mount_point}});
        return road;
      }
      why = mounted.error();
      road->folders_.reset();
    } else {
      why = made.error();
    }
  }
  base::log::info(kLog, "the session's files are downloaded before they are handed over", {{"error", why}});
  return road;
}

RemoteFileRoad::RemoteFileRoad(base::Executor runtime, FileRoadPlaces places)
    : runtime_(std::move(runtime)), places_(std::move(places)), ended_(end_.get_future().share()) {}

RemoteFileRoad::~RemoteFileRoad() {
  struct Remains {
    std::deque<std::shared_ptr<SessionFiles>> drags, kept;
    std::vector<std::weak_ptr<SessionFiles>> live;
    std::shared_ptr<MountedFolders> folders;
    std::shared_ptr<platform::fuse::FileMount> mount;
    FileRoadPlaces places;
    std::promise<void> end;
  };
  auto remains = std::make_shared<Remains>();
  {
    std::lock_guard lock(drags_mu_);
    remains->drags.swap(drags_);
    remains->kept.swap(kept_);
    remains->live.swap(live_);
  }
  remains->folders = std::move(folders_);
  remains->mount = std::move(mount_);
  remains->places = places_;
  remains->end = std::move(end_);
  base::blocking_pool_of(runtime_).submit([remains] {
    auto& r = *remains;
    // Downloads under way are called off; their writes land in folders
    // removed below.
    for (auto& weak : r.live) {
      if (auto files = weak.lock()) files->end();
    }
    r.drags.clear();
    r.kept.clear();
    if (r.folders) {
      r.folders->remove_all();
      r.folders->set_mount({});
    }
    r.mount.reset();
    const auto& point = r.places.mount_point;
    // The library leaves the mount in place when it finds the connection
    // already severed; it is taken off here then.
    if (!point.empty()) {
      if (auto swept = platform::fuse::unmount_stale(point); !swept) {
        base::log::info(kLog, "the mount of the session's files stays", {{"error", swept.error()}});
      }
    }
    // The emptied mount folder goes, and the private folder above it when
    // nothing else is in it.
    if (!point.empty() && !platform::fuse::is_mounted(point)) {
      fs::path p(point);
      if (::rmdir(p.c_str()) == 0) ::rmdir(p.parent_path().c_str());
    }
    if (!r.places.cache_root.empty()) remove_tree(r.places.cache_root);
    r.end.set_value();
  });
}

bool RemoteFileRoad::close(std::shared_ptr<RemoteFileRoad>& road, std::chrono::milliseconds limit) {
  if (!road) return true;
  auto ended = road->ended();
  road.reset();
  return ended.wait_for(limit) == std::future_status::ready;
}

std::shared_ptr<SessionFiles> RemoteFileRoad::files_of(const desktop::session::SessionOfferFiles& files, bool drag) {
  auto tree = PastedTree::of(files.manifest);
  if (!tree) {
    base::log::info(kLog, "the copied files do not fit local files", {{"error", tree.error().message}});
    return nullptr;
  }
  auto made = std::make_shared<SessionFiles>(weak_from_this(), files,
                                             std::make_shared<const PastedTree>(std::move(*tree)), drag);
  std::weak_ptr<SessionFiles> weak = made;
  // A drag's lease is its offer's: its files end with it. A copy's ends
  // when a newer copy takes its place, which stops only its new pastes.
  auto ending = files.lease.subscribe_cancellation([weak, drag] {
    auto s = weak.lock();
    if (!s) return;
    if (drag) {
      s->end();
    } else {
      s->supersede();
    }
  });
  {
    std::lock_guard lock(made->mu_);
    made->ending_ = std::move(ending);
  }
  std::shared_ptr<SessionFiles> pushed_out;
  {
    std::lock_guard lock(drags_mu_);
    std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
    live_.push_back(made);
    if (drag) {
      drags_.push_back(made);
      pushed_out = push_out(drags_, kKeptDrags);
    }
  }
  if (pushed_out) pushed_out->end();
  return made;
}

void RemoteFileRoad::keep(std::shared_ptr<SessionFiles> files) {
  std::shared_ptr<SessionFiles> pushed_out;
  {
    std::lock_guard lock(drags_mu_);
    if (std::find(kept_.begin(), kept_.end(), files) != kept_.end()) return;
    kept_.push_back(std::move(files));
    pushed_out = push_out(kept_, kKeptCopies);
  }
  if (pushed_out) pushed_out->end();
}

void RemoteFileRoad::let_go(const SessionFiles* files) {
  std::vector<std::shared_ptr<SessionFiles>> gone;  // let go outside the lock
  std::lock_guard lock(drags_mu_);
  for (auto* list : {&kept_, &drags_}) {
    for (auto it = list->begin(); it != list->end();) {
      if (it->get() == files) {
        gone.push_back(std::move(*it));
        it = list->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// --- one copy's or drag's files ------------------------------------------------

SessionFiles::SessionFiles(std::weak_ptr<RemoteFileRoad> road, desktop::session::SessionOfferFiles files,
                           std::shared_ptr<const PastedTree> tree, bool drag)
    : road_(std::move(road)), files_(std::move(files)), tree_(std::move(tree)), drag_(drag) {}

SessionFiles::~SessionFiles() {
  for (auto& [key, paste] : pastes_) drop(std::move(paste));
  if (download_) drop(std::move(download_));
}

std::vector<std::string> SessionFiles::top_names() const {
  std::vector<std::string> names;
  for (std::size_t child : tree_->node(0).children) names.push_back(tree_->node(child).name);
  return names;
}

std::shared_ptr<data::DataSource> SessionFiles::delivery_source() {
  auto delegated = files_.files->delegate();
  return delegated ? delegated : files_.files;
}

void SessionFiles::file_list(std::uint64_t paste, bool gnome, ListDone done) {
  auto road = road_.lock();
  if (!road) return done(std::nullopt);
  base::spawn_detached(road->runtime(), [](std::shared_ptr<SessionFiles> self, std::uint64_t key, bool gnome,
                                           ListDone done) -> base::Task<void> {
    auto paths = co_await self->paths_of(key);
    if (!paths) co_return done(std::nullopt);
    done(file_list_of(*paths, gnome));
  }(shared_from_this(), paste, gnome, std::move(done)));
}

base::Task<std::optional<std::vector<std::string>>> SessionFiles::paths_of(std::uint64_t key) {
  auto road = road_.lock();
  if (!road) co_return std::nullopt;
  if (road->mounted()) co_return co_await mounted_paths(std::move(road), key);
  co_return co_await downloaded_paths(std::move(road));
}

base::Task<std::optional<std::vector<std::string>>> SessionFiles::mounted_paths(std::shared_ptr<RemoteFileRoad> road,
                                                                                std::uint64_t key) {
  std::optional<Paste> evicted;
  std::shared_ptr<data::DataSource> delivery;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    if (ended_) co_return std::nullopt;
    if (auto it = pastes_.find(key); it != pastes_.end()) co_return it->second.paths;
    if (superseded_) co_return std::nullopt;
    if (pastes_.size() >= kMaxPastes) {
      // Only a paste that is over, or that nothing ever opened, makes room.
      auto victim = pastes_.end();
      for (auto p = pastes_.begin(); p != pastes_.end(); ++p) {
        const bool idle = p->second.over || !road->folders()->touched(p->second.mounted);
        if (idle && (victim == pastes_.end() || p->second.order < victim->second.order)) victim = p;
      }
      if (victim == pastes_.end()) {
        base::log::info(kLog, "a paste is refused: every earlier paste of the copy is being read",
                        {{"pastes", pastes_.size()}});
        co_return std::nullopt;
      }
      evicted.emplace(std::move(victim->second));
      pastes_.erase(victim);
    }
    Paste paste;
    delivery = delivery_source();
    paste.delivery = delivery;
    paste.order = next_order_++;
    std::weak_ptr<SessionFiles> weak = weak_from_this();
    paste.mounted = road->folders()->add(tree_, delivery, [weak, key] {
      if (auto self = weak.lock()) self->paste_over(key);
    });
    const std::string folder = road->places().mount_point + "/" + paste.mounted;
    for (std::size_t child : tree_->node(0).children) paths.push_back(folder + "/" + tree_->node(child).name);
    paste.paths = paths;
    taken_ = true;
    pastes_.emplace(key, std::move(paste));
  }
  if (evicted) drop(std::move(*evicted));
  // A paste whose transfer ended (the session went, the transfer was
  // cancelled) is over: nothing can be read from it any more. Started
  // outside the lock: the watch may end at once.
  auto watch = base::spawn(road->runtime(), [](std::weak_ptr<SessionFiles> weak, std::uint64_t key,
                                               std::shared_ptr<data::DataSource> delivery) -> base::Task<void> {
    co_await delivery->transfer_ended();
    if (auto self = weak.lock()) self->paste_over(key);
  }(weak_from_this(), key, delivery));
  {
    std::lock_guard lock(mu_);
    if (auto it = pastes_.find(key); it != pastes_.end() && it->second.delivery == delivery) {
      it->second.watch = std::move(watch);
    }
  }
  // The session's side gets ready while the program opens the files; reads
  // wait for it themselves.
  base::spawn_detached(road->runtime(), [](std::shared_ptr<data::DataSource> delivery) -> base::Task<void> {
    auto ready = co_await delivery->files_ready();
    if (!ready) {
      base::log::info(kLog, "the pasted files are not ready", {{"code", ready.error().code}, {"error", ready.error().message}});
    }
  }(std::move(delivery)));
  co_return paths;
}

base::Task<std::optional<std::vector<std::string>>> SessionFiles::downloaded_paths(std::shared_ptr<RemoteFileRoad> road) {
  std::shared_ptr<Download> record;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) co_return std::nullopt;
    if (download_ && download_->paths) co_return download_->paths;
    if (!download_) {
      // One download, whoever asks; a paste after a failed one tries again.
      if (superseded_) co_return std::nullopt;
      download_ = std::make_shared<Download>();
      download_->delivery = delivery_source();
      start = true;
      taken_ = true;
    }
    record = download_;
    ++record->waiting;
  }
  if (start) base::spawn_detached(road->runtime(), download(shared_from_this(), record));
  road.reset();  // the wait must not keep the road from ending
  auto wait = [&]() -> base::Task<std::optional<std::vector<std::string>>> {
    for (;;) {
      auto woken = changed_.register_waiter();
      {
        std::lock_guard lock(mu_);
        if (ended_ || download_ != record) co_return std::nullopt;
        if (record->paths) co_return record->paths;
      }
      co_await woken.wait();
    }
  };
  auto waited = co_await base::timeout(kDownloadAnswerLimit, wait());
  std::shared_ptr<Download> called_off;
  bool release = false;
  {
    std::lock_guard lock(mu_);
    --record->waiting;
    // Nobody can ask for a superseded copy's files any more: a download
    // nobody waits for is called off.
    if (superseded_ && record->running && record->waiting == 0 && download_ == record) {
      called_off = std::move(download_);
      release = !keeps_something();
    }
  }
  if (called_off) drop(std::move(called_off));
  if (release) {
    if (auto r = road_.lock()) r->let_go(this);
  }
  if (!waited) {
    // The program asking gets its refusal in time; the files keep coming
    // for the next paste.
    base::log::info(kLog, "the files were not downloaded in time", {});
    co_return std::nullopt;
  }
  co_return std::move(*waited);
}

base::Task<void> SessionFiles::download(std::shared_ptr<SessionFiles> self, std::shared_ptr<Download> record) {
  const auto delivery = record->delivery;
  base::Result<std::vector<std::string>, data::Status> paths =
      base::make_unexpected(data::new_status(data::Code::unavailable, "the program is ending"));
  std::string folder;
  // The road is held only while the folder is made (its end removes the
  // cache root, which making a folder would bring back).
  std::optional<base::Result<FolderWriter, data::Status>> writer;
  if (auto road = self->road_.lock()) {
    writer.emplace(
        co_await base::spawn_blocking([&] { return FolderWriter::fresh_below(road->places().cache_root); }));
  }
  if (writer) {
    if (!*writer) {
      paths = base::make_unexpected(std::move(writer->error()));
    } else {
      auto shared = std::make_shared<FolderWriter>(std::move(**writer));
      folder = shared->path();
      {
        std::lock_guard lock(self->mu_);
        record->folder = folder;
      }
      paths = co_await save_files(delivery, self->files_.manifest, std::move(shared), SaveMode::link);
    }
  }
  bool kept = false;
  bool release = false;
  {
    std::lock_guard lock(self->mu_);
    record->running = false;
    if (self->download_ == record) {
      kept = paths.has_value();
      if (kept) {
        record->paths = *paths;
      } else {
        self->download_.reset();  // the next paste tries again
      }
    }
    release = self->superseded_ && !self->keeps_something();
  }
  self->changed_.notify_all();
  if (paths) {
    delivery->delivered(data::DeliveryOutcome::accepted);
  } else if (self->drag_) {
    base::log::info("desktop_session::drag", "the files dragged were not all fetched",
                    {{"code", paths.error().code}, {"error", paths.error().message}});
    delivery->failed(paths.error());
  } else {
    base::log::info(kLog, "the offer's files were not downloaded",
                    {{"code", paths.error().code}, {"error", paths.error().message}});
    delivery->failed(paths.error());
  }
  if (!kept && !folder.empty()) {
    co_await base::spawn_blocking([&] {
      remove_tree(folder);
      // The road's end may have found this folder still being written:
      // the cache root goes with the last of its downloads.
      if (self->road_.expired()) ::rmdir(fs::path(folder).parent_path().c_str());
    });
  }
  if (release) {
    if (auto road = self->road_.lock()) road->let_go(self.get());
  }
}

void SessionFiles::direct_save(const std::string& uri, std::function<void(bool)> done) {
  auto road = road_.lock();
  auto path = platform::xdnd::local_path_from_uri(uri, platform::xdnd::local_host_name());
  if (!road || !path) {
    base::log::info(kLog, "the direct-save folder is refused", {{"error", path ? std::string("ending") : path.error()}});
    return done(false);
  }
  auto slash = path->rfind('/');
  std::string folder = slash == 0 ? "/" : path->substr(0, slash);
  {
    std::lock_guard lock(mu_);
    taken_ = true;
  }
  base::spawn_detached(road->runtime(), [](std::shared_ptr<SessionFiles> self, std::string folder,
                                           std::function<void(bool)> done) -> base::Task<void> {
    auto opened = co_await base::spawn_blocking([&] { return FolderWriter::open(folder); });
    if (!opened) {
      base::log::info(kLog, "the direct-save folder is refused", {{"error", opened.error().message}});
      co_return done(false);
    }
    auto writer = std::make_shared<FolderWriter>(std::move(*opened));
    auto delivery = self->delivery_source();
    auto ex = co_await base::asio::this_coro::executor;
    auto saving = base::spawn(ex, [](std::shared_ptr<data::DataSource> delivery, virtualdesktop::filetransfer::FileManifest manifest,
                                     std::shared_ptr<FolderWriter> writer) -> base::Task<bool> {
      // A target's own folder takes copies: the files are its to change.
      auto saved = co_await save_files(delivery, std::move(manifest), std::move(writer), SaveMode::copy);
      if (saved) {
        delivery->delivered(data::DeliveryOutcome::accepted);
      } else {
        delivery->failed(saved.error());
      }
      co_return saved.has_value();
    }(delivery, self->files_.manifest, writer));
    auto answered = co_await base::timeout(kDownloadAnswerLimit, saving.join());
    if (answered) co_return done(*answered && **answered);
    // The target was told the save failed: it stops, and what it wrote goes.
    saving.request_stop();
    (void)co_await saving.join();
    co_await base::spawn_blocking([&] { writer->remove_written(); });
    base::log::info(kLog, "the direct save was not done in time", {{"folder", folder}});
    delivery->failed(data::new_status(data::Code::deadline_exceeded, "the files were not saved in time"));
    done(false);
  }(shared_from_this(), std::move(folder), std::move(done)));
}

void SessionFiles::drag_ended(data::DeliveryOutcome outcome,
                              std::function<void(base::Result<bool, data::Status>)> reply) {
  if (outcome == data::DeliveryOutcome::cancelled) {
    // The transfer ends first, so its folders' reads deliver nothing.
    files_.files->delivered(data::DeliveryOutcome::cancelled);
    end();
    return reply(false);
  }
  bool took = false;
  {
    std::lock_guard lock(mu_);
    took = taken_;
  }
  // A drop that took only formats leaves the files untaken.
  if (!took) files_.files->delivered(data::DeliveryOutcome::cancelled);
  reply(true);
}

void SessionFiles::end() {
  std::map<std::uint64_t, Paste> gone;
  std::shared_ptr<Download> download;
  {
    std::lock_guard lock(mu_);
    if (std::exchange(ended_, true)) return;
    gone.swap(pastes_);
    download = std::move(download_);
  }
  changed_.notify_all();
  for (auto& [key, paste] : gone) drop(std::move(paste));
  if (download) drop(std::move(download));
  if (auto road = road_.lock()) road->let_go(this);
}

void SessionFiles::abandon(const char* caller_file, int caller_line, int caller_column) {
  base::log::info("desktop_session::drag", "remote source reference cancelled",
                  {{"error", std::string(caller_file) + ":" + std::to_string(caller_line) + ":" +
                                 std::to_string(caller_column)}});
  files_.files->delivered(data::DeliveryOutcome::cancelled);
  end();
}

void SessionFiles::supersede() {
  std::vector<Paste> gone;
  std::shared_ptr<Download> called_off;
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || std::exchange(superseded_, true)) return;
    for (auto it = pastes_.begin(); it != pastes_.end();) {
      if (it->second.over) {
        gone.push_back(std::move(it->second));
        it = pastes_.erase(it);
      } else {
        ++it;
      }
    }
    if (download_ && download_->running && download_->waiting == 0) called_off = std::move(download_);
    keep = keeps_something();
  }
  changed_.notify_all();
  for (auto& paste : gone) drop(std::move(paste));
  if (called_off) drop(std::move(called_off));
  // What is still read is kept by the road, whoever else lets go of it.
  if (keep) {
    if (auto road = road_.lock()) road->keep(shared_from_this());
  }
}

bool SessionFiles::idle() const {
  auto road = road_.lock();
  std::lock_guard lock(mu_);
  if (ended_) return true;
  for (const auto& [key, paste] : pastes_) {
    if (!paste.over && road && road->folders() && road->folders()->touched(paste.mounted)) return false;
  }
  return !(download_ && download_->running && download_->waiting > 0);
}

bool SessionFiles::keeps_something() const {
  return !pastes_.empty() || (download_ && (download_->paths || download_->running));
}

void SessionFiles::paste_over(std::uint64_t key) {
  std::optional<Paste> gone;
  bool release = false;
  {
    std::lock_guard lock(mu_);
    auto it = pastes_.find(key);
    if (it == pastes_.end() || it->second.over) return;
    it->second.over = true;
    // A superseded copy's paste that is over goes at once.
    if (superseded_) {
      gone.emplace(std::move(it->second));
      pastes_.erase(it);
      release = !keeps_something();
    }
  }
  if (gone) drop(std::move(*gone));
  if (release) {
    if (auto road = road_.lock()) road->let_go(this);
  }
}

void SessionFiles::drop(Paste paste) {
  auto road = road_.lock();
  if (!paste.mounted.empty() && road && road->folders()) road->folders()->remove(paste.mounted);
}

void SessionFiles::drop(std::shared_ptr<Download> download) {
  // A download under way is called off; its folder goes when it ends.
  bool running = false;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    running = download->running;
    folder = download->folder;
  }
  if (running) return download->delivery->delivered(data::DeliveryOutcome::cancelled);
  auto road = road_.lock();
  if (!folder.empty() && road) {
    base::spawn_detached(road->runtime(), [](std::string folder) -> base::Task<void> {
      co_await base::spawn_blocking([&] { remove_tree(folder); });
    }(std::move(folder)));
  }
}

}  // namespace desktop::seamless
