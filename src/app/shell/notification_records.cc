/*
 * Builds the texts that name a notification and its actions, and leads such a text back to the
 * identity. launch_base joins the ids into a base, default_arguments and action_arguments append a
 * tail, and activation splits the two again. A base has to be inserted before its activations are
 * found, and after remove they yield nothing. One mutex guards the entries.
 */
#include "app/shell/notification_records.h"

#include <charconv>
#include <system_error>

namespace app::shell {

PreparedNotificationFiles::~PreparedNotificationFiles() {
  // With an error code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string hex32(const base::Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : id.bytes()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string launch_base(const NotificationIdentity& identity) {
  return hex32(identity.source_id) + "/" + std::to_string(identity.notification_id) + "/" + hex32(identity.toast_id);
}

std::string default_arguments(std::string_view base) { return std::string(base) + "/default"; }
std::string action_arguments(std::string_view base, std::size_t index) {
  return std::string(base) + "/" + std::to_string(index);
}

void ActivationTable::insert(std::string base, NotificationIdentity identity) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(base), std::move(identity));
}

void ActivationTable::remove(const std::string& base) {
  std::lock_guard lock(mu_);
  entries_.erase(base);
}

std::optional<NotificationIdentity> ActivationTable::find(const std::string& base) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(base);
  if (it == entries_.end()) return std::nullopt;
  // A copy made under the lock, so a later remove doesn't touch it.
  return it->second;
}

std::optional<notification_event::Activated> ActivationTable::activation(std::string_view arguments) const {
  // The base contains slashes itself, so only the last one counts: "a/5/b/2" splits into "a/5/b"
  // and index 2.
  const auto slash = arguments.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view tail = arguments.substr(slash + 1);
  notification_event::Activated a;
  if (tail == "default") {
    a.kind = ActivationKind::Default;
  } else {
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), index);
    // Refuses an empty tail, an overflowing number and trailing characters such as "2x".
    if (ec != std::errc() || end != tail.data() + tail.size() || tail.empty()) return std::nullopt;
    a.kind = ActivationKind::Index;
    a.index = index;
  }
  std::lock_guard lock(mu_);
  // The key is a view, so entries_ must allow lookup without a std::string.
  auto it = entries_.find(arguments.substr(0, slash));
  if (it == entries_.end()) return std::nullopt;
  a.identity = it->second;
  return a;
}

}  // namespace app::shell
