/*
 * Opens the session's notifier with a callback that passes its events to the application's loop,
 * and turns user errors into notifications.
 */
#include "app/startup/notifications.h"

#include "base/log.h"

namespace app::startup {

// The callback keeps its own proxy, so it does not depend on the caller's. A failure is logged and
// becomes null, which callers must check for.
std::unique_ptr<platform::notifications::Notifier> start_native_notifications(AppProxy proxy) {
  auto notifier = platform::notifications::open_session_notifier(
      "Marquen Norla", [proxy = std::move(proxy)](platform::notifications::Event event) {
        (void)proxy.send(app_event::NativeNotification{std::move(event)});
      });
  if (!notifier) {
    base::log::warn("marquen_norla_desktop", "the native notification activation entry could not be registered",
                    {{"error", notifier.error()}});
    return nullptr;
  }
  return std::move(*notifier);
}

platform::notifications::Notification user_error_notification(const UserError& error) {
  platform::notifications::Notification n;
  n.title = "Marquen Norla";
  // The error's text is the whole body; fields not set here keep their defaults.
  n.body = error.text;
  return n;
}

}  // namespace app::startup
