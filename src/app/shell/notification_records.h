#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "marquen/norla/virtualdesktop/notification/v1/notification.pb.h"

// The records that the notification table, the desktop notifications and
// their activation share: which shown notification an event concerns, what
// happened to it, and the files prepared for it.
namespace app::shell {

namespace notes = ::marquen::norla::virtualdesktop::notification::v1;

// Names one shown notification; a new post of the same notification id gets
// a new toast id, so events of the replaced one find nothing.
struct NotificationIdentity {
  std::string key;    // the session's key in the application
  std::string label;  // the session's second text
  base::Uuid source_id;
  std::uint64_t notification_id = 0;
  base::Uuid toast_id;
  friend bool operator==(const NotificationIdentity&, const NotificationIdentity&) = default;
};

struct PreparedImage {
  std::filesystem::path path;
  std::vector<std::uint8_t> rgba;  // 8 bits a channel, row by row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the preparation wrote for one notification. The folder and its files
// go when the value does.
class PreparedNotificationFiles {
 public:
  explicit PreparedNotificationFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~PreparedNotificationFiles();
  PreparedNotificationFiles(const PreparedNotificationFiles&) = delete;
  PreparedNotificationFiles& operator=(const PreparedNotificationFiles&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  std::string body;                                        // cleaned of markup
  std::vector<std::optional<PreparedImage>> action_icons;  // one per action, in order
  std::optional<PreparedImage> app_icon;
  std::optional<PreparedImage> image;

 private:
  std::filesystem::path folder_;
};

enum class ActivationKind : std::uint8_t {
  Default = 0,    // the notification's body
  Index = 1,      // an action by its position in the full action list
  Dismissed = 3,  // the user dismissed it
  Failed = 4,     // the desktop could not show it
};

namespace notification_event {
struct Show {
  NotificationIdentity identity;
  std::shared_ptr<const notes::Notification> notification;
  base::Result<std::shared_ptr<PreparedNotificationFiles>, std::string> files;
};
struct Activated {
  ActivationKind kind = ActivationKind::Default;
  std::size_t index = 0;  // with Index
  NotificationIdentity identity;
};
struct Expired {
  NotificationIdentity identity;
};
}  // namespace notification_event
using NotificationEvent =
    std::variant<notification_event::Show, notification_event::Activated, notification_event::Expired>;

// Source id, "/", notification id, "/", toast id; the UUIDs as 32 lower-case
// hexadecimal digits, the number in decimal.
std::string launch_base(const NotificationIdentity& identity);
std::string hex32(const base::Uuid& id);

// The activation arguments of a notification's body and of an action button
// (by its index in the full action list).
std::string default_arguments(std::string_view base);
std::string action_arguments(std::string_view base, std::size_t index);

// Launch base to identity, shared between the main thread (which registers
// and removes shown notifications) and the desktop's event thread (which
// finds them again). Every access holds the lock for one step only.
class ActivationTable {
 public:
  void insert(std::string base, NotificationIdentity identity);
  void remove(const std::string& base);
  std::optional<NotificationIdentity> find(const std::string& base) const;

  // The arguments split at their last "/": "default" or a decimal
  // index after a base in the table. Anything else names no notification.
  std::optional<notification_event::Activated> activation(std::string_view arguments) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, NotificationIdentity, std::less<>> entries_;
};

}  // namespace app::shell
