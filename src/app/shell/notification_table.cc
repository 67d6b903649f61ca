/*
 * Keeps an entry for each live notification of a session and turns events into desktop toasts or
 * session commands. A post makes an entry under a fresh identity and starts an optional expiry
 * timer and a picture preparation; both carry that identity and report through the post callback
 * instead of touching the table. The owner feeds those events to `show_native_notification`, which
 * looks the identity up again and ignores the event when the entry has been replaced or removed
 * meanwhile. A toast therefore appears in a second step, after `post` has returned.
 */
#include "app/shell/notification_table.h"

#include <openssl/rand.h>

#include <system_error>

#include "app/shell/notification_files.h"
#include "base/blocking.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "norla/proto/notification/notification_calls.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
namespace he = desktop::session::host_event;

constexpr const char* kLogTarget = "marquen_norla_desktop::notification";
constexpr const char* kNotShown = "a native notification could not be shown";

base::Uuid new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Uniqueness within this run is what the ids need; without random
    // bytes, a counter keeps them apart.
    static std::uint64_t counter = 0;
    ++counter;
    // The counter goes big-endian into bytes 8 to 15, so a count of 1 sets byte 15 to 1. The
    // variant bits set below touch the top two bits of byte 8, which are zero for counts under
    // 2^62, so the ids stay distinct.
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  // Version 4 goes into the high half of byte 6 and the variant into the top two bits of byte 8: a
  // byte 6 of 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return base::Uuid(b);
}

std::vector<fs::path> list_leftovers(const fs::path& directory) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  // A directory that is missing or cannot be opened gives an empty list, so a first run has
  // nothing to remove.
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 13 || !base::is_utf8(name) || name.rfind(kNotificationFolderPrefix, 0) != 0) continue;
    std::error_code sec;
    // Looks at the link itself and not its target, so a symbolic link to a directory is left
    // alone.
    if (fs::symlink_status(entry.path(), sec).type() != fs::file_type::directory || sec) continue;
    out.push_back(entry.path());
  }
  return out;
}

// Parameters are taken by value because the coroutine outlives the call that starts it.
base::Task<void> run_notification_expiry(base::Clock::duration remaining, NotificationIdentity identity,
                                         PostNotificationEvent post) {
  co_await base::sleep(remaining);
  (void)post(notification_event::Expired{std::move(identity)});
}

base::Task<void> run_preparation(fs::path directory, std::shared_ptr<const notes::Notification> notification,
                                 NotificationIdentity identity, PostNotificationEvent post) {
  // The lambda borrows both parameters from the coroutine's frame, which waits here for the
  // blocking work; the notification can be moved into the event after that, not before.
  auto files = co_await base::spawn_blocking(
      [&directory, &notification] { return prepare_notification_files(directory, *notification); });
  (void)post(notification_event::Show{std::move(identity), std::move(notification), std::move(files)});
}

}  // namespace

Notifications Notifications::start(fs::path directory, base::Executor executor, PostNotificationEvent post,
                                   OpenDesktopNotifier open_notifier) {
  Notifications n;
  n.directory_ = std::move(directory);
  n.executor_ = std::move(executor);
  n.post_ = std::move(post);
  n.open_notifier_ = std::move(open_notifier);
  // The listing must precede the first post: folders prepared in this run bear the same prefix,
  // and a listing made at a later retry would include them.
  n.leftovers_ = list_leftovers(n.directory_);
  n.try_open_notifier();
  return n;
}

Notifications::~Notifications() {
  // Toasts go before the service that shows them.
  sources_.clear();
}

// Called from `start` and again from `on_show` while `notifier_` is null, so a desktop service
// that comes up late is still picked up.
bool Notifications::try_open_notifier() {
  auto opened = NativeNotifier::open(directory_, open_notifier_, post_);
  if (!opened) {
    base::log::warn(kLogTarget, "the native notification activation entry could not be registered");
    return false;
  }
  notifier_ = std::move(*opened);
  remove_leftovers();
  return true;
}

void Notifications::remove_leftovers() {
  if (leftovers_.empty()) return;
  // The task owns the paths and captures nothing of the table, so it does not depend on the
  // table's lifetime.
  base::blocking_pool_of(executor_).submit([folders = std::move(leftovers_)] {
    for (const auto& folder : folders) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) base::log::warn(kLogTarget, "a retired notification image directory could not be removed");
    }
  });
  // The contents of a moved-from vector are unspecified; clearing it makes the early return above
  // hold at the next call.
  leftovers_.clear();
}

void Notifications::create(std::string key, std::string label, std::string display_name,
                           SessionCommandSender commands) {
  Source source;
  source.label = std::move(label);
  source.display_name = std::move(display_name);
  source.commands = std::move(commands);
  source.source_id = new_uuid_v4();
  // Assigning over an existing source destroys its entries and their toasts. Late events of those
  // carry the old source id and match nothing, even if the session reuses a notification id.
  sources_.insert_or_assign(std::move(key), std::move(source));
}

void Notifications::post(const std::string& key, notes::Notification notification) {
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  Source& source = it->second;
  const std::uint64_t id = notification.notification_id;

  std::optional<base::Clock::duration> remaining;
  if (notification.expires_at) {
    auto deadline = norla::proto::notification::local_expiration(*notification.expires_at);
    const auto now = base::clock_of(executor_).system_now();
    // A time stamp that gives no deadline counts as expired. The entry under this id goes too,
    // since the post was meant to replace it.
    if (!deadline || *deadline <= now) {
      source.entries.erase(id);
      return;
    }
    remaining = std::chrono::duration_cast<base::Clock::duration>(*deadline - now);
  }

  NotificationIdentity identity{key, source.label, source.source_id, id, new_uuid_v4()};
  auto shared = std::make_shared<const notes::Notification>(std::move(notification));
  Entry entry;
  entry.identity = identity;
  entry.notification = shared;
  if (remaining) entry.expiry = base::spawn(executor_, run_notification_expiry(*remaining, identity, post_));
  // The replaced entry (and its desktop notification) goes first.
  source.entries.erase(id);
  // `emplace` does not overwrite an existing key: without the erase above, a repost would be
  // dropped while its timer and preparation ran on.
  source.entries.emplace(id, std::move(entry));
  base::spawn_detached(executor_, run_preparation(directory_, std::move(shared), std::move(identity), post_));
}

void Notifications::take(const std::string& key, std::uint64_t notification_id) {
  auto it = sources_.find(key);
  if (it != sources_.end()) it->second.entries.erase(notification_id);
}

void Notifications::remove_source(const std::string& key) { sources_.erase(key); }

std::size_t Notifications::entry_count(const std::string& key) const {
  auto it = sources_.find(key);
  return it == sources_.end() ? 0 : it->second.entries.size();
}

// Compares the whole identity, so an event of a reposted id fails on the toast id. The pointer
// holds until the entry is erased, as map nodes do not move.
Notifications::Entry* Notifications::find_entry(const NotificationIdentity& identity) {
  auto s = sources_.find(identity.key);
  if (s == sources_.end()) return nullptr;
  auto e = s->second.entries.find(identity.notification_id);
  if (e == s->second.entries.end() || !(e->second.identity == identity)) return nullptr;
  return &e->second;
}

bool Notifications::show_native_notification(NotificationEvent event) {
  if (auto* show = std::get_if<notification_event::Show>(&event)) {
    on_show(std::move(*show));
    return false;
  }
  if (const auto* activated = std::get_if<notification_event::Activated>(&event)) {
    return on_activated(*activated);
  }
  const auto& expired = std::get<notification_event::Expired>(event);
  // The lookup comes first because `[]` would create an empty source for an unknown key.
  if (find_entry(expired.identity)) sources_[expired.identity.key].entries.erase(expired.identity.notification_id);
  return false;
}

void Notifications::on_show(notification_event::Show show) {
  Entry* entry = find_entry(show.identity);
  if (!entry) return;  // replaced or gone: the prepared folder goes with the event
  const std::uint64_t id = show.identity.notification_id;
  // After a failed preparation the entry stays without a toast, until `take`, its expiry or a
  // repost removes it.
  if (!show.files) {
    base::log::warn(kLogTarget, kNotShown, {{"notification_id", id}, {"error", show.files.error()}});
    return;
  }
  if (!notifier_ && !try_open_notifier()) return;
  const Source& source = sources_.at(show.identity.key);
  auto toast = notifier_->build_and_show(show.identity, source.display_name, *entry->notification, **show.files);
  if (!toast) {
    base::log::warn(kLogTarget, kNotShown, {{"notification_id", id}, {"error", toast.error()}});
    return;
  }
  entry->toast.reset();
  entry->toast = std::move(*toast);
  // The entry takes over the files; left in the event, their folder would be deleted when this
  // call ends, under a toast just shown.
  entry->files = std::move(*show.files);
}

bool Notifications::on_activated(const notification_event::Activated& a) {
  Entry* entry = find_entry(a.identity);
  if (!entry) return false;
  Source& source = sources_.at(a.identity.key);
  const auto& actions = entry->notification->actions;
  const std::uint64_t id = a.identity.notification_id;

  switch (a.kind) {
    case ActivationKind::Default:
    case ActivationKind::Index: {
      const notes::NotificationAction* action = nullptr;
      // The index counts the full list, "default" included: with default, reply and archive, index
      // 2 is archive. An index past the end finds no action, like a body click without a "default"
      // action.
      if (a.kind == ActivationKind::Default) {
        for (const auto& candidate : actions) {
          if (candidate.action_key == "default") {
            action = &candidate;
            break;
          }
        }
      } else if (a.index < actions.size()) {
        action = &actions[a.index];
      }
      if (!action) return true;
      const bool queued = source.commands(he::InvokeNotificationAction{action->action_key, id});
      // A resident notification is put back only if the session took the command. Without
      // `resident` the entry remains too, until the session closes it.
      if (queued && entry->notification->resident && entry->toast) entry->toast->show_again_quietly();
      return false;
    }
    case ActivationKind::Dismissed:
      (void)source.commands(he::DismissNotification{id});
      // The entry goes whether or not the session took the command; `entry` dangles from here on.
      source.entries.erase(id);
      return false;
    case ActivationKind::Failed:
      base::log::warn(kLogTarget, "the operating system did not show a notification", {{"notification_id", id}});
      // Drops the toast but keeps the entry, so the session can still replace or close it.
      entry->toast.reset();
      return false;
  }
  return false;
}

}  // namespace app::shell
