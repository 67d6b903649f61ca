#pragma once

#include <memory>

#include "app/app_event.h"
#include "app/user_error.h"
#include "platform/notifications/notifications.h"

namespace app::startup {

// The desktop's notifications, their actions and closings sent to the loop
// as `NativeNotification`. Absent (logged) when the desktop offers none.
std::unique_ptr<platform::notifications::Notifier> start_native_notifications(AppProxy proxy);

// A failure the user is to see, as a notification.
platform::notifications::Notification user_error_notification(const UserError& error);

}  // namespace app::startup
