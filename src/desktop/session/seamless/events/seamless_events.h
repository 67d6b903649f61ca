#pragma once

// The two event types between a seamless session and the rest of the client:
// `SeamlessEvent`, what the session reports (to the connection task, the
// application and the window host), and `HostEvent`, what the window host
// and the application ask of the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/session/seamless/neighbours/neighbours.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"
#include "marquen/norla/virtualdesktop/application/v1/application.pb.h"
#include "marquen/norla/virtualdesktop/cursor/v1/cursor.pb.h"
#include "marquen/norla/virtualdesktop/display/v1/display.pb.h"
#include "marquen/norla/virtualdesktop/input/v1/input.pb.h"
#include "marquen/norla/virtualdesktop/notification/v1/notification.pb.h"
#include "marquen/norla/virtualdesktop/window/v1/window.pb.h"
#include "virtualdesktop/rpc/status.h"

namespace desktop::session {

namespace wv1 = ::marquen::norla::virtualdesktop::window::v1;
namespace iv1 = ::marquen::norla::virtualdesktop::input::v1;
namespace av1 = ::marquen::norla::virtualdesktop::application::v1;
namespace nv1 = ::marquen::norla::virtualdesktop::notification::v1;
namespace cv1 = ::marquen::norla::virtualdesktop::cursor::v1;
namespace dv1 = ::marquen::norla::virtualdesktop::display::v1;
namespace pv1 = ::marquen::norla::privilege::v1;

// Why a running seamless session ended.
struct SessionEnd {
  enum class Form : std::uint8_t { plain, closed, reason };
  Form form = Form::plain;
  std::string text;  // only for `reason`

  static SessionEnd plain() { return {Form::plain, {}}; }
  static SessionEnd closed() { return {Form::closed, {}}; }
  static SessionEnd reason(std::string text) { return {Form::reason, std::move(text)}; }
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// What a launch request came to.
struct LaunchNotOffered {
  friend bool operator==(LaunchNotOffered, LaunchNotOffered) { return true; }
};
struct LaunchStarted {
  friend bool operator==(LaunchStarted, LaunchStarted) { return true; }
};
struct LaunchFailed {
  virtualdesktop::rpc::RpcError error;
  friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
};
using LaunchOutcome = std::variant<LaunchNotOffered, LaunchStarted, LaunchFailed>;

namespace seamless_event {

// `takes_files`: the session has file transfers, so local files may be
// dropped on its windows.
struct SessionReady {
  bool read_only = false;
  bool takes_files = false;
};
struct Driving { bool driving = false; };
struct Display { dv1::Display display; };
struct Window { wv1::Window window; };
struct WindowsComplete {};
struct WindowGone { std::uint64_t window_id = 0; };
struct Stacking { std::vector<std::uint64_t> window_ids; };
struct Activate { std::uint64_t window_id = 0; };
struct Restack { wv1::WindowRestack restack; };
struct InitiateMoveResize { wv1::WindowInitiateMoveResize request; };
struct Grab { std::uint64_t window_id = 0; };
struct Ungrab { std::uint64_t window_id = 0; };
struct CanvasesChanged { std::vector<std::uint64_t> window_ids; };
struct Cursor { cv1::Cursor cursor; };
struct TextInputState { iv1::TextInputState state; };
struct TextInputError { iv1::TextInputError error; };
struct Applications { std::vector<av1::Application> applications; };
struct NotificationPosted { nv1::Notification notification; };
struct NotificationRemoved { std::uint64_t notification_id = 0; };
struct PrivilegeRequest { pv1::PrivilegeRequest request; bool approve_allowed = false; };
struct ApplicationLaunched { std::string desktop_file_id; LaunchOutcome outcome; };
struct ClipboardOfferEvent { ClipboardOffer offer; };
struct ClipboardAccess { bool read_allowed = false; bool write_allowed = false; };
struct ClipboardEvent { PreparedClipboard prepared; };
struct PortForward { PortForwardNotice notice; };
struct Tray { TrayUpdate update; };
struct DragSource { DragSourceAnswer answer; };
struct Transfers { std::vector<TransferProgress> transfers; };
struct Ended { SessionEnd end; };
// Whether the session's channels reach the machine now. False once the
// path to it is lost (input is dropped meanwhile), true again when a new
// path carries the channels.
struct Reachability { bool reachable = true; };

}  // namespace seamless_event

// The 30 variants, in their numbered order.
using SeamlessEvent = std::variant<
    seamless_event::SessionReady, seamless_event::Driving, seamless_event::Display, seamless_event::Window,
    seamless_event::WindowsComplete, seamless_event::WindowGone, seamless_event::Stacking,
    seamless_event::Activate, seamless_event::Restack, seamless_event::InitiateMoveResize, seamless_event::Grab,
    seamless_event::Ungrab, seamless_event::CanvasesChanged, seamless_event::Cursor,
    seamless_event::TextInputState, seamless_event::TextInputError, seamless_event::Applications,
    seamless_event::NotificationPosted, seamless_event::NotificationRemoved, seamless_event::PrivilegeRequest,
    seamless_event::ApplicationLaunched, seamless_event::ClipboardOfferEvent, seamless_event::ClipboardAccess,
    seamless_event::ClipboardEvent, seamless_event::PortForward, seamless_event::Tray, seamless_event::DragSource,
    seamless_event::Transfers, seamless_event::Ended, seamless_event::Reachability>;

static_assert(std::variant_size_v<SeamlessEvent> == 30);

// Where a session's events go; sending never blocks. Shared by the loop and
// the senders it hands clones to.
using SeamlessEventSink = std::shared_ptr<const std::function<void(SeamlessEvent)>>;

inline SeamlessEventSink make_event_sink(std::function<void(SeamlessEvent)> f) {
  return std::make_shared<const std::function<void(SeamlessEvent)>>(std::move(f));
}

namespace host_event {

struct Window { wv1::ClientMessage message; };
struct Input { iv1::ClientMessage message; };
struct RequestFrame { std::uint64_t window_id = 0; };
struct DrawFlag { bool flag = false; };
struct LaunchApplication { std::string desktop_file_id; };
struct DecidePrivilege {
  std::string request_id;
  std::string reason;
  bool approve = false;
};
struct InvokeNotificationAction {
  std::string action_key;
  std::uint64_t notification_id = 0;
};
struct DismissNotification { std::uint64_t notification_id = 0; };
struct LocalClipboard { LocalClipboardChange change; };
struct ResetClipboard {};
// One change of the machine's forwarding settings (the SSH-agent switch or
// the wanted forwards), for the session's forwarding.
struct Forwarding { ForwardingSetting setting; };
struct TrayRequest { desktop::session::TrayRequest request; };
struct Drag { DragRequest request; };
struct TransferCommand { desktop::session::TransferCommand command; };
struct Leave {};

}  // namespace host_event

// The 15 variants, in their numbered order.
using HostEvent =
    std::variant<host_event::Window, host_event::Input, host_event::RequestFrame, host_event::DrawFlag,
                 host_event::LaunchApplication, host_event::DecidePrivilege, host_event::InvokeNotificationAction,
                 host_event::DismissNotification, host_event::LocalClipboard, host_event::ResetClipboard,
                 host_event::Forwarding, host_event::TrayRequest, host_event::Drag, host_event::TransferCommand,
                 host_event::Leave>;

static_assert(std::variant_size_v<HostEvent> == 15);

}  // namespace desktop::session
