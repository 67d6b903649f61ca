/*
 * Fetches an offer's files to local disk and answers requests for them as a URI list or as a
 * direct save. The first file-list request starts a download as a task of its own, and all such
 * requests wait in downloaded() for the result that finish() publishes. `mu_` guards `running_`
 * and `paths_`, which together tell idle, running and done apart. A direct save bypasses this
 * state and fetches into the target's folder.
 */
#include "desktop/seamless/drag_source/remote_file_copy.h"

#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::seamless {
namespace {

constexpr const char* kLog = "desktop_seamless::files";

}  // namespace

RemoteFileCopy::RemoteFileCopy(RemoteFilePlan plan, std::shared_ptr<FileDownloads> downloads, std::string cache_root,
                               base::Executor runtime, std::function<void()> downloaded)
    : plan_(std::move(plan)),
      downloads_(std::move(downloads)),
      cache_root_(std::move(cache_root)),
      runtime_(std::move(runtime)),
      on_downloaded_(std::move(downloaded)) {}

void RemoteFileCopy::file_list(bool gnome, std::function<void(std::optional<std::vector<std::uint8_t>>)> done) {
  base::spawn_detached(runtime_, request(shared_from_this(), gnome, std::move(done)));
}

base::Task<void> RemoteFileCopy::request(std::shared_ptr<RemoteFileCopy> self, bool gnome,
                                         std::function<void(std::optional<std::vector<std::uint8_t>>)> done) {
  // A target may ask again and again: one download serves every request,
  // and each request is answered within the limit whether it is done or not.
  bool start = false;
  {
    std::lock_guard lock(self->mu_);
    // The check and the set happen under one lock, so of several concurrent requests exactly one
    // starts the download. After a failure both are clear again and the next request starts over.
    if (!self->paths_ && !self->running_) start = self->running_ = true;
  }
  if (start) {
    // Each try gets a new folder, so files left by a failed one do not collide with files that
    // must be created new.
    auto folder = Destination::fresh_cache_folder(self->cache_root_);
    if (!folder) {
      base::log::info(kLog, "the offer's files have no folder", {{"error", folder.error()}});
      // Clearing `running_` here lets the wait below return at once instead of running into the
      // limit.
      self->finish(std::nullopt);
    } else {
      base::spawn_detached(self->runtime_, download(self, std::make_shared<Destination>(std::move(*folder))));
    }
  }
  // The limit ends only this request's wait; the download is a separate task and goes on.
  auto paths = co_await base::timeout(kRemoteFilesAnswerLimit, self->downloaded());
  // The outer optional is empty when time ran out, the inner one when the download failed.
  if (!paths || !*paths) {
    base::log::info(kLog, "the offer's files are not answered", {{"in_time", paths.has_value()}});
    done(std::nullopt);
    co_return;
  }
  std::vector<std::string> uris;
  for (const auto& p : **paths) uris.push_back(platform::xdnd::file_uri_from_path(p));
  auto text = gnome ? platform::xdnd::format_gnome_copied_files(uris) : platform::xdnd::format_uri_list(uris);
  done(std::vector<std::uint8_t>(text.begin(), text.end()));
}

base::Task<void> RemoteFileCopy::download(std::shared_ptr<RemoteFileCopy> self,
                                          std::shared_ptr<Destination> destination) {
  auto paths = co_await fetch_remote_files(self->plan_, destination, self->downloads_);
  if (!paths) {
    base::log::info(kLog, "the offer's files were not downloaded", {{"error", paths.error().message}});
    self->finish(std::nullopt);
  } else {
    self->finish(std::move(*paths));
  }
}

void RemoteFileCopy::finish(std::optional<std::vector<std::string>> paths) {
  const bool ok = paths.has_value();
  std::function<void()> told;
  {
    std::lock_guard lock(mu_);
    // Both fields change under one lock: a waiter that saw `running_` false with `paths_` still
    // empty would take a success for a failure.
    running_ = false;
    paths_ = std::move(paths);
    // Taken out on success only, so it runs at most once and survives a failed try.
    if (ok) told = std::exchange(on_downloaded_, nullptr);
  }
  finished_.notify_all();
  // Called without the lock, so the callback may ask for the file list again.
  if (told) told();
}

base::Task<std::optional<std::vector<std::string>>> RemoteFileCopy::downloaded() {
  for (;;) {
    // Registered before the state is read, so that a finish() between the check and the wait is
    // not missed.
    auto change = finished_.register_waiter();
    {
      std::lock_guard lock(mu_);
      if (paths_) co_return paths_;
      if (!running_) co_return std::nullopt;
    }
    co_await change.wait();
  }
}

void RemoteFileCopy::direct_save(const std::string& uri, std::function<void(bool)> done) {
  auto folder = direct_save_folder(uri, platform::xdnd::local_host_name());
  if (!folder) {
    base::log::info(kLog, "the direct-save folder is refused", {{"error", folder.error()}});
    done(false);
    return;
  }
  auto destination = std::make_shared<Destination>(std::move(*folder));
  // The coroutine's own `self` keeps this object alive until `done` has been called.
  base::spawn_detached(runtime_, [](std::shared_ptr<RemoteFileCopy> self, std::shared_ptr<Destination> destination,
                                    std::function<void(bool)> done) -> base::Task<void> {
    auto paths =
        co_await answer_remote_files(self->runtime_, fetch_remote_files(self->plan_, destination, self->downloads_));
    done(paths.has_value());
  }(shared_from_this(), destination, std::move(done)));
}

}  // namespace desktop::seamless
