#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "app/clipboard/native_clipboard.h"
#include "app/controller/session_types.h"
#include "app/controller/snapshot.h"
#include "app/shell/notification_records.h"
#include "app/user_error.h"
#include "platform/event_loop.h"
#include "platform/notifications/notifications.h"

namespace app {

// The application's events, delivered on the main thread by the window
// event loop. Components on other threads send them through their own
// `AppProxy`; a send fails only once the loop has ended.
namespace app_event {
// The controller's state after its last step.
struct StateChanged {
  std::unique_ptr<controller::StateSnapshot> snapshot;
};
// Another start of the program asks for the panel (the instance pipe), or
// the controller wants it shown.
struct ShowPanel {};
// The program is asked to end: the installer, the update hand-over, or the
// system's termination request.
struct QuitRequested {};
struct HidePanel {};
// A desktop connection starts: the event loop makes its window host.
struct SessionStarted {
  std::string machine_id;
  controller::SessionKey key{};
  base::Sender<controller::HostEvent> host_events;
  controller::SharedCanvases canvases;
};
// An event of a running seamless session for the event loop.
struct SessionEvent {
  std::string machine_id;
  controller::SessionKey key{};
  std::shared_ptr<controller::SeamlessEvent> event;
};
struct SessionEnded {
  std::string machine_id;
  controller::SessionKey key{};
};
struct NotificationSourceOpened {
  std::string machine_id;
  std::string session_id;
  std::string machine_name;
  base::Sender<controller::HostEvent> host_events;
  controller::SessionKey key{};
};
struct NotificationPosted {
  std::string machine_id;
  controller::SessionKey key{};
  std::unique_ptr<controller::notes::Notification> notification;
};
struct NotificationWithdrawn {
  std::string machine_id;
  controller::SessionKey key{};
  std::uint64_t notification_id = 0;
};
struct NotificationSourceClosed {
  std::string machine_id;
  controller::SessionKey key{};
};
struct TerminalOpened {
  std::string machine_id;
  std::string label;
  base::Sender<controller::TerminalInput> input;
  std::uint64_t terminal_id = 0;
};
// A display event of a terminal (attached, output, resized).
struct TerminalOutput {
  std::uint64_t terminal_id = 0;
  controller::TerminalEvent event;
};
// A status event of a terminal.
struct TerminalStatus {
  std::uint64_t terminal_id = 0;
  controller::TerminalEvent event;
};
// The controller dropped the terminal with the account.
struct TerminalClosed {
  std::uint64_t terminal_id = 0;
};
// A message a page posted, with the native window id of its page window.
struct PageMessage {
  std::uint64_t window = 0;
  std::string text;
};
// An event of a tray icon: the program's own or a session's mirrored one.
struct TrayActivity {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
  double x = 0;  // the pointer, physical pixels
  double y = 0;
  double icon_x = 0;  // the icon's rectangle
  double icon_y = 0;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::string icon_id;
};
// A menu item of a tray menu was chosen.
struct MenuChosen {
  std::string id;
};
// A tray took the program's icon, or the tray went: the panel is the tray
// icon's popup only while a tray shows the icon.
struct TrayShown {
  bool shown = false;
};
// A window lost the activation (the panel hides when it is the one).
struct WindowDeactivated {
  std::uint64_t handle = 0;
};
// The desktop's colour scheme changed: the tray's mark follows.
struct ThemeChanged {};
// The window manager or the person closed a page window, or the browser
// behind it ended: it is gone.
struct PageWindowClosed {
  std::uint64_t window = 0;
  // The browser ended (crashed, killed), not the person: what was shown is
  // shown again.
  bool browser_ended = false;
  bool was_shown = false;  // with `browser_ended`
};
// The user acted on a native notification, or the desktop closed it.
struct NativeNotification {
  platform::notifications::Event event;
};
// The local clipboard changed, or one of its operations finished.
struct LocalClipboardEvent {
  clipboard::ClipboardEvent event;
};
// A failure the user is to see: as a notification and on the panel.
struct UserErrorReported {
  UserError error;
};
// A step of a session's notification on the desktop: prepared, acted on by
// the user, or expired.
struct SessionNotification {
  shell::NotificationEvent event;
};
}  // namespace app_event

using AppEvent =
    std::variant<app_event::StateChanged, app_event::ShowPanel, app_event::QuitRequested, app_event::HidePanel,
                 app_event::SessionStarted, app_event::SessionEvent, app_event::SessionEnded,
                 app_event::NotificationSourceOpened, app_event::NotificationPosted,
                 app_event::NotificationWithdrawn, app_event::NotificationSourceClosed,
                 app_event::TerminalOpened, app_event::TerminalOutput, app_event::TerminalStatus,
                 app_event::TerminalClosed, app_event::PageMessage, app_event::TrayActivity,
                 app_event::MenuChosen, app_event::TrayShown, app_event::WindowDeactivated,
                 app_event::PageWindowClosed,
                 app_event::ThemeChanged,
                 app_event::NativeNotification,
                 app_event::UserErrorReported, app_event::SessionNotification,
                 app_event::LocalClipboardEvent>;
using AppEventLoop = platform::EventLoop<AppEvent>;
using AppProxy = platform::EventLoopProxy<AppEvent>;

}  // namespace app
