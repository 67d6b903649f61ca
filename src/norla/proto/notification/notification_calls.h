#pragma once

// The client's side of remote desktop notifications: the two calls it makes
// when the user answers one, and how a notification is presented locally.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "marquen/norla/virtualdesktop/notification/v1/notification.pb.h"

namespace norla::proto::notification {

namespace pb = ::marquen::norla::virtualdesktop::notification::v1;

inline constexpr std::string_view kChannelType = "marquen.norla.virtualdesktop.notification.v1";
inline constexpr std::string_view kServiceChannelType =
    "marquen.norla.virtualdesktop.notification.v1.NotificationService";
inline constexpr std::string_view kInvokeActionPath =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/InvokeNotificationAction";
inline constexpr std::string_view kDismissPath =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/DismissNotification";

inline constexpr std::string_view kActionFailedText = "the notification's action failed";
inline constexpr std::string_view kExpirationNotRepresentableText =
    "notification expiration is not representable";

pb::InvokeNotificationActionRequest action_request(std::uint64_t notification_id,
                                                   std::string action_key);
pb::DismissNotificationRequest dismiss_request(std::uint64_t notification_id);

// Low urgency is shown without sound; critical urgency stays on screen until
// the user acts. Every other value is an ordinary notification.
inline bool shown_silently(pb::NotificationUrgency u) { return u == pb::NotificationUrgency::Low; }
inline bool shown_as_reminder(pb::NotificationUrgency u) {
  return u == pb::NotificationUrgency::Critical;
}

// The local expiration time of `expires_at`, or the text above when the
// timestamp is malformed or beyond what the local clock type can hold.
base::Result<std::chrono::system_clock::time_point, std::string> local_expiration(
    const ::google::protobuf::norla_pb::Timestamp& expires_at);

}  // namespace norla::proto::notification
