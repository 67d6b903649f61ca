/*
 * Runs one seamless session from its handshake to its end. Set-up opens the offered channels in a
 * fixed order and starts readers that post into one event queue. A single loop then takes one item
 * at a time, from that queue, the other queues, the deadlines, the participant or the path, and
 * finishes handling it before taking the next. The handlers share the task and the loop state and
 * report through the event sink. The loop stops when an end is recorded, the host leaves, or a
 * re-send before a drag fails.
 */
#include "desktop/session/seamless/loop/seamless_session.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/race.h"
#include "desktop/session/channels/service_channels.h"
#include "desktop/session/handshake/session_handshake.h"
#include "desktop/session/privilege/privilege_decisions.h"
#include "desktop/session/seamless/loop/session_state.h"
#include "desktop/session/seamless/progress/transfer_progress.h"
#include "desktop/session/seamless/readers/readers.h"
#include "desktop/session/seamless/services/remote_services.h"
#include "norla/proto/application/application_listing.h"
#include "norla/proto/draw/draw_helpers.h"
#include "norla/proto/notification/notification_calls.h"
#include "norla/proto/privilege/privilege_decision.h"
#include "norla/proto/privilege/privilege_prompt.h"
#include "norla/proto/session/session_helpers.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;

namespace {

constexpr std::string_view kDisplayChannel = "marquen.norla.virtualdesktop.display.v1";
constexpr std::string_view kWindowChannel = "marquen.norla.virtualdesktop.window.v1";
constexpr std::string_view kDrawChannel = "marquen.norla.virtualdesktop.draw.v1";
constexpr std::string_view kCursorChannel = "marquen.norla.virtualdesktop.cursor.v1";
constexpr std::string_view kInputChannel = "marquen.norla.virtualdesktop.input.v1";
constexpr std::string_view kClipboardChannel = "marquen.norla.virtualdesktop.datatransfer.v1.clipboard";
constexpr std::string_view kDataChannel = "marquen.norla.virtualdesktop.datatransfer.v1.data";

bool offers(const Offered& offered, std::string_view name) { return offered.contains(std::string(name)); }

SessionError connection_error(const transport::TransportError& e) {
  return SessionError{SessionError::Kind::connection, e.text()};
}

// The arms of one select turn, in their fixed order; a turn starts at a
// random one.
enum class Arm : std::uint8_t {
  // The values double as positions in the turn: poll computes a number and casts it back to an
  // arm, so they must run from 0 without gaps.
  internal,
  incoming,
  clipboard,
  frame_deadline,
  motion_deadline,
  host,
  participant,
  path,
};
// Must equal the number of arms. With 7, poll would never reach `path`; a new arm needs this
// raised as well as a case in poll.
constexpr std::size_t kArms = 8;

}  // namespace

// Only the missing desktop has a fixed text. The other kinds return `detail`, which is filled from
// the error of the call that failed.
std::string SessionError::text() const {
  switch (kind) {
    case Kind::no_seamless_desktop:
      return "the session offers no seamless desktop";
    case Kind::handshake:
    case Kind::channel:
    case Kind::connection:
      break;
  }
  return detail;
}

namespace {

// What one select turn took.
using Taken = std::variant<LoopEvent, transport::IncomingChannel, ClipboardItem, Arm, std::optional<HostEvent>>;

// Each turn is poll, then handle; wait_any runs only when poll found nothing. The class owns
// neither the task nor the state: both are locals of run_seamless_session, declared before the
// loop, and so outlive it.
class SessionLoop {
 public:
  SessionLoop(SessionTask& task, SeamlessState& state) : t_(task), s_(state) {}

  // Turns until the end slot is set or a leave is asked for; the error of a
  // failed ordered re-send otherwise.
  base::Task<base::Result<bool, SessionError>> run();

 private:
  std::optional<Taken> poll(std::size_t start);
  base::Task<void> wait_any();
  base::Task<base::Result<bool, SessionError>> handle(Taken taken);

  base::Task<void> handle_loop_event(LoopEvent event);
  base::Task<base::Result<bool, SessionError>> handle_host_event(HostEvent event);
  void handle_participant();
  void handle_path_change();

  SessionTask& t_;
  SeamlessState& s_;
  // Set by poll when the queue reports that it is closed. From then on poll skips the arm and
  // wait_any puts a wait that never ends in its place, so that a closed queue cannot keep waking
  // the loop.
  bool incoming_closed_ = false;
  bool clipboard_closed_ = false;
  // Set from inside wait_any, when the wait for a change reports that no further change can come.
  // The next poll then returns the participant arm even though no new value is there.
  bool participant_gone_ = false;
  // Set once the participant's disappearance has been handled, so that it is neither polled nor
  // waited for again.
  bool participant_arm_done_ = false;
};

// Tries each arm once, beginning at `start` and wrapping round, and takes at most one item. With
// start 6 the order is participant, path, internal, incoming and so on up to host. The random
// start keeps one busy queue from starving the others. An empty result means that nothing was
// ready.
std::optional<Taken> SessionLoop::poll(std::size_t start) {
  auto& clock = base::clock_of(t_.executor);
  for (std::size_t k = 0; k < kArms; ++k) {
    switch (static_cast<Arm>((start + k) % kArms)) {
      case Arm::internal:
        if (auto v = t_.events_rx.try_recv()) return Taken(std::move(*v));
        break;
      case Arm::incoming:
        if (incoming_closed_) break;
        if (auto v = s_.incoming.try_recv()) return Taken(std::move(*v));
        else if (v.error() == base::TryRecvError::closed) incoming_closed_ = true;
        break;
      case Arm::clipboard:
        if (clipboard_closed_) break;
        if (auto v = t_.clipboard_rx.try_recv()) return Taken(std::move(*v));
        else if (v.error() == base::TryRecvError::closed) clipboard_closed_ = true;
        break;
      case Arm::frame_deadline:
        // The deadline is asked for again on each poll, since handling an item may have moved or
        // removed it.
        if (auto d = frame_deadline(s_); d && clock.now() >= *d) return Taken(Arm::frame_deadline);
        break;
      case Arm::motion_deadline:
        if (auto d = motion_deadline(s_); d && clock.now() >= *d) return Taken(Arm::motion_deadline);
        break;
      case Arm::host:
        // A closed host queue is returned as an empty optional, which handle treats as a leave. It
        // needs no closed flag, because that leave ends the loop.
        if (auto v = t_.host_rx.try_recv()) return Taken(std::optional<HostEvent>(std::move(*v)));
        else if (v.error() == base::TryRecvError::closed) return Taken(std::optional<HostEvent>());
        break;
      case Arm::participant:
        if (participant_arm_done_) break;
        if (participant_gone_ || s_.participant_end.has_changed()) return Taken(Arm::participant);
        break;
      case Arm::path:
        // Compares the connection with the state last reported. A path that is lost and back again
        // between two polls leaves the two equal and is not reported.
        if (t_.participant.connection->is_established() != s_.reachable) return Taken(Arm::path);
        break;
    }
  }
  return std::nullopt;
}

// A wait without a deadline, for a branch of the race that must not win.
base::Task<void> never() { co_await sleep_until_deadline(std::nullopt); }

// A queue's wait is raced as it is, not wrapped: each branch that loses a
// turn is unwound through every frame it has.
template <typename T>
base::Task<void> ready_or_never(base::Receiver<T>& rx, bool closed) {
  // Waits for readiness only and takes nothing from the queue. The next poll takes the item, so a
  // branch that loses the race loses no item with it.
  return closed ? never() : rx.ready();
}

// An empty value means no deadline: with one set, that one is returned, and with neither, the
// result is empty and the timer does not fire.
std::optional<base::Clock::time_point> earliest(std::optional<base::Clock::time_point> a,
                                                std::optional<base::Clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// Sleeps until some arm may be ready, without saying which. Its branches have to match the arms of
// poll: an arm missing here would be noticed only when something else wakes the loop.
base::Task<void> SessionLoop::wait_any() {
  // Waits on a copy of the receiver, so that the loop's own one stays as it is for poll to ask
  // has_changed(). The lambda captures nothing; what the coroutine needs is passed in, and `gone`
  // refers to a member that outlives the wait.
  auto participant = [](base::WatchReceiver<EndReason> copy, bool done, bool& gone) -> base::Task<void> {
    if (done) co_await never();
    if (!co_await copy.changed()) gone = true;
  };
  // One timer for both deadlines: the next turn's poll tells them apart.
  (void)co_await base::race(base::RaceStart::random, ready_or_never(t_.events_rx, false),
                            ready_or_never(s_.incoming, incoming_closed_),
                            ready_or_never(t_.clipboard_rx, clipboard_closed_),
                            sleep_until_deadline(earliest(frame_deadline(s_), motion_deadline(s_))),
                            ready_or_never(t_.host_rx, false),
                            participant(s_.participant_end, participant_arm_done_, participant_gone_),
                            t_.participant.connection->wait_established_other_than(s_.reachable));
}

base::Task<base::Result<bool, SessionError>> SessionLoop::run() {
  for (;;) {
    std::optional<Taken> taken = poll(base::detail::random_index(kArms));
    if (!taken) {
      // Waking up hands over no item, so the loop goes back to poll to find out what is ready.
      co_await wait_any();
      continue;
    }
    auto handled = co_await handle(std::move(*taken));
    if (!handled) co_return base::make_unexpected(std::move(handled.error()));
    if (*handled) co_return true;  // a leave
    // Checked after each handled item, so once an end is recorded no further item is taken. A
    // leave is tested first and wins if both hold.
    if (s_.end) co_return false;
  }
}

base::Task<base::Result<bool, SessionError>> SessionLoop::handle(Taken taken) {
  // The cases are positions in `Taken`, so changing the order of its alternatives means changing
  // these numbers too. Only a host item can yield true or an error; the others return false, and
  // an end they cause is recorded in the state.
  switch (taken.index()) {
    case 0:
      co_await handle_loop_event(std::get<0>(std::move(taken)));
      co_return false;
    case 1:
      route_incoming_channel(s_, std::get<1>(std::move(taken)));
      co_return false;
    case 2:
      co_await handle_clipboard_item(s_, std::get<2>(std::move(taken)));
      co_return false;
    case 3:
      // Poll returns just four arms by value: the two deadlines, the path and the participant. The
      // participant is therefore what reaches the default case.
      switch (std::get<3>(taken)) {
        case Arm::frame_deadline:
          co_await deliver_frames(s_);
          break;
        case Arm::motion_deadline:
          send_pending_motion(s_);
          break;
        case Arm::path:
          handle_path_change();
          break;
        default:
          handle_participant();
          break;
      }
      co_return false;
    default: {
      auto host = std::get<4>(std::move(taken));
      if (!host) co_return true;  // every host sender is gone: leave
      co_return co_await handle_host_event(std::move(*host));
    }
  }
}

// A reason that was published is looked at before the bare disappearance, so it wins when both are
// there. An end already recorded is kept in either case.
void SessionLoop::handle_participant() {
  if (s_.participant_end.has_changed()) {
    EndReason end = s_.participant_end.get();
    if (end && !s_.end) s_.end = end->text ? SessionEnd::reason(*end->text) : SessionEnd::plain();
    return;
  }
  if (participant_gone_) {
    participant_arm_done_ = true;
    if (!s_.end) s_.end = SessionEnd::reason("the participant ended");
  }
}

void SessionLoop::handle_path_change() {
  // Poll reports this arm only when the connection differs from the recorded state, so flipping
  // the flag brings the two together again.
  s_.reachable = !s_.reachable;
  if (s_.reachable) {
    base::log::info(kSeamlessLog, "the machine is reachable again", {{"dropped_input", s_.dropped_input}});
    // Cleared after it has been logged, so that the next outage counts from zero.
    s_.dropped_input = 0;
  } else {
    base::log::info(kSeamlessLog, "the machine is out of reach; input is dropped until it is back");
    // A motion held back for its interval would go out on the next path.
    s_.pending_motion.reset();
  }
  (*s_.sink)(seamless_event::Reachability{s_.reachable});
}

// Sorts an event by its payload. Messages that carry none of the contents asked for below are
// dropped, and what no branch claims is passed on to the frame handler.
base::Task<void> SessionLoop::handle_loop_event(LoopEvent event) {
  namespace le = loop_event;
  auto& payload = event.payload;
  if (auto* session = std::get_if<le::Session>(&payload)) {
    // Read before the message is moved into handle_session_message, because `list` points into it.
    // With own id 7 and driver 7 the session is driving, unless it is read-only, when it never is.
    if (const auto* list = session->message.participant_list()) {
      (*s_.sink)(seamless_event::Driving{!t_.read_only && list->driver_participant_id == t_.participant_id});
    }
    auto outcome = co_await handle_session_message(t_.session_channel.sender(), std::move(session->message));
    // An end with a text becomes a reason, one without a text becomes `closed`.
    if (outcome.ended) s_.end = outcome.end_text ? SessionEnd::reason(*outcome.end_text) : SessionEnd::closed();
  } else if (auto* display = std::get_if<le::Display>(&payload)) {
    if (auto* d = display->message.display()) (*s_.sink)(seamless_event::Display{std::move(*d)});
  } else if (auto* window = std::get_if<le::Window>(&payload)) {
    handle_window_message(s_, std::move(window->message));
  } else if (auto* cursor = std::get_if<le::Cursor>(&payload)) {
    if (auto* c = cursor->message.cursor()) (*s_.sink)(seamless_event::Cursor{std::move(*c)});
  } else if (auto* draw = std::get_if<le::Draw>(&payload)) {
    if (auto* cancel = draw->message.frame_cancel()) {
      // Taking frames out may let others go ahead, so delivery runs at once and does not wait for
      // the next frame event.
      cancel_frames(s_, cancel->frame_ids);
      co_await deliver_frames(s_);
    }
  } else if (auto* input = std::get_if<le::Input>(&payload)) {
    auto& m = input->message;
    if (const auto* e = m.input_error()) {
      base::log::info(kSeamlessLog, "the session dropped input", {{"input_seq", e->input_seq}});
    } else if (auto* te = m.text_input_error()) {
      (*s_.sink)(seamless_event::TextInputError{std::move(*te)});
    } else if (auto* ts = m.text_input_state()) {
      (*s_.sink)(seamless_event::TextInputState{std::move(*ts)});
    }
  } else if (auto* application = std::get_if<le::Application>(&payload)) {
    // The message only prompts a new listing. The call runs detached, so a slow answer does not
    // hold up the loop, and its result comes back through the event queue.
    if (application->message.application_menu() && t_.application_service) {
      base::spawn_detached(t_.executor, list_applications(*t_.application_service, s_.events));
    }
  } else if (auto* notification = std::get_if<le::Notification>(&payload)) {
    auto& m = notification->message;
    if (auto* n = m.notification()) {
      (*s_.sink)(seamless_event::NotificationPosted{std::move(*n)});
    } else if (const auto* closed = m.notification_closed()) {
      (*s_.sink)(seamless_event::NotificationRemoved{closed->notification_id});
    }
  } else if (auto* privilege = std::get_if<le::Privilege>(&payload)) {
    handle_privilege_message(s_, privilege->message);
  } else if (auto* applications = std::get_if<le::Applications>(&payload)) {
    (*s_.sink)(seamless_event::Applications{std::move(applications->applications)});
  } else if (auto* failed = std::get_if<le::ReaderFailed>(&payload)) {
    // The first recorded end stays: a reader that fails later does not replace the reason.
    if (!s_.end) s_.end = SessionEnd::reason(std::move(failed->text));
  } else {
    co_await handle_frame_event(s_, std::move(payload));
  }
}

// Returns true only for a leave, and an error only when the motion before a drag could not be sent
// again. Requests for a service or link that this session does not have are dropped, except a
// launch, which is answered.
base::Task<base::Result<bool, SessionError>> SessionLoop::handle_host_event(HostEvent event) {
  namespace he = host_event;
  if (auto* window = std::get_if<he::Window>(&event)) {
    (void)co_await transport::send_message(t_.window_channel.sender(), window->message);
  } else if (auto* input = std::get_if<he::Input>(&event)) {
    co_await handle_input(s_, std::move(input->message));
  } else if (auto* request = std::get_if<he::RequestFrame>(&event)) {
    co_await request_frame(s_, request->window_id);
  } else if (auto* flag = std::get_if<he::DrawFlag>(&event)) {
    drawv1::ClientMessage message;
    // The value sent is the opposite of the host's flag: true goes out as false.
    message.set_draw_flag().value = !flag->flag;
    (void)co_await transport::send_message(s_.draw, message);
  } else if (auto* launch = std::get_if<he::LaunchApplication>(&event)) {
    // With a service, a detached call reports the outcome straight to the sink. Without one the
    // outcome is reported here, so the application is not left waiting.
    if (t_.application_service) {
      base::spawn_detached(t_.executor, launch_application(std::move(launch->desktop_file_id),
                                                           *t_.application_service, s_.sink));
    } else {
      (*s_.sink)(seamless_event::ApplicationLaunched{std::move(launch->desktop_file_id), LaunchNotOffered{}});
    }
  } else if (auto* decide = std::get_if<he::DecidePrivilege>(&event)) {
    // The sender tests false when the privilege channel was not opened. Without both a signer and
    // a service clock no decision can be signed and stamped, so nothing is sent.
    if (t_.privilege_channel.sender()) {
      auto& p = t_.participant;
      if (p.signer && p.service_clock) {
        co_await send_privilege_decision(std::move(decide->reason), t_.privilege_channel.sender(),
                                         s_.privilege_requests, *p.signer, *p.service_clock, decide->request_id,
                                         decide->approve);
      }
    }
  } else if (auto* invoke = std::get_if<he::InvokeNotificationAction>(&event)) {
    // The service client is made only for writable sessions that offer it, so a read-only session
    // drops this request and the dismissal below.
    if (t_.notification_service) {
      base::spawn_detached(t_.executor, invoke_notification_action(std::move(invoke->action_key),
                                                                   *t_.notification_service,
                                                                   invoke->notification_id));
    }
  } else if (auto* dismiss = std::get_if<he::DismissNotification>(&event)) {
    if (t_.notification_service) {
      base::spawn_detached(t_.executor, dismiss_notification(*t_.notification_service, dismiss->notification_id));
    }
  } else if (auto* local = std::get_if<he::LocalClipboard>(&event)) {
    if (s_.clipboard) co_await s_.clipboard->publish_local_clipboard(std::move(local->change));
  } else if (std::holds_alternative<he::ResetClipboard>(event)) {
    if (s_.clipboard) s_.clipboard->reset_channel_slot();
  } else if (auto* forwarding = std::get_if<he::Forwarding>(&event)) {
    s_.neighbours->update_ssh_agent_channel(std::move(forwarding->setting));
  } else if (auto* tray = std::get_if<he::TrayRequest>(&event)) {
    if (t_.tray) t_.tray->spawn_request(tray->request);
  } else if (auto* drag = std::get_if<he::Drag>(&event)) {
    // The motion has to go out before the drag request that refers to it by input_seq. This
    // happens even without a drag link, and a failure here ends the session with an error, unlike
    // other failed sends in this method.
    if (drag->request.kind == drag_kind::source_request) {
      auto resent = co_await resend_motion_before_drag(s_, drag->request.input_seq);
      if (!resent) co_return base::make_unexpected(std::move(resent.error()));
    }
    if (!s_.drag) co_return false;
    base::log::debug("desktop_session::drag", "a drag request",
                     {{"kind", drag->request.kind}, {"request_id", drag->request.request_id}});
    co_await s_.drag->handle_drag_request(std::move(drag->request));
  } else if (auto* command = std::get_if<he::TransferCommand>(&event)) {
    if (s_.transfers) s_.transfers->handle_transfer_command(std::move(command->command));
  } else {
    co_return true;  // Leave
  }
  co_return false;
}

// Separates two kinds of absence. A channel that is not wanted or not offered gives an empty
// optional and set-up goes on; one that is offered but fails to open gives an error, which stops
// set-up.
base::Task<base::Result<std::optional<transport::Channel>, SessionError>> open_optional(
    const std::shared_ptr<Connection>& connection, const Offered& offered, std::string_view name, bool wanted) {
  using R = base::Result<std::optional<transport::Channel>, SessionError>;
  if (!wanted || !offers(offered, name)) co_return R(std::nullopt);
  auto opened = connection->open_channel(name);
  if (!opened) co_return R(base::make_unexpected(connection_error(opened.error())));
  co_return R(std::optional<transport::Channel>(std::move(*opened)));
}

}  // namespace

// Set-up in its fixed order; every failure returns at once, and what was
// made so far is released with the task's state.
base::Task<base::Result<void, SessionError>> run_seamless_session(SeamlessSession session) {
  namespace app = norla::proto::application;
  namespace notif = norla::proto::notification;
  auto executor = co_await base::asio::this_coro::executor;

  // Owns the channels, queues and service clients. It is declared ahead of the loop state and the
  // loop, which refer to it, so it is destroyed after them.
  SessionTask t(executor, std::move(session));
  // A share of its own, because the participant is moved away when the session is left.
  auto connection = t.participant.connection;

  // Comes first, since the answer says which channels are offered and whether the session is
  // read-only, and the steps below depend on both.
  auto shaken = co_await run_session_handshake_within(connection, seamless_channel_names());
  if (!shaken) co_return base::make_unexpected(SessionError{SessionError::Kind::handshake, shaken.error().text()});
  t.session_channel = std::move(shaken->channel);
  t.offered = std::move(shaken->channel_types);
  t.read_only = shaken->read_only;
  t.participant_id = static_cast<std::uint64_t>(t.participant.participant_id);
  const bool writable = !t.read_only;
  const auto& offered = t.offered;

  // These three are required and are checked before any of them is opened. The other channels are
  // optional.
  if (!offers(offered, kDisplayChannel) || !offers(offered, kWindowChannel) || !offers(offered, kDrawChannel)) {
    co_return base::make_unexpected(SessionError{SessionError::Kind::no_seamless_desktop, {}});
  }

  // Only the receiving half goes to the reader; the channel keeps its sender, which the loop uses
  // later to answer and to close the session.
  t.start_reader(t.session_channel.take_receiver(), ReaderKind::session);

  auto display = connection->open_channel(kDisplayChannel);
  if (!display) co_return base::make_unexpected(connection_error(display.error()));
  t.display_channel = std::move(*display);
  t.start_reader(t.display_channel.take_receiver(), ReaderKind::display);

  auto cursor = co_await open_optional(connection, offered, kCursorChannel, true);
  if (!cursor) co_return base::make_unexpected(std::move(cursor.error()));
  if (*cursor) {
    t.cursor_channel = std::move(**cursor);
    t.start_reader(t.cursor_channel.take_receiver(), ReaderKind::cursor);
  }

  auto window = connection->open_channel(kWindowChannel);
  if (!window) co_return base::make_unexpected(connection_error(window.error()));
  t.window_channel = std::move(*window);
  {
    // Sent during set-up, while the loop is not yet running, so no window message from the host
    // can get ahead of it.
    wv1::ClientMessage hello;
    hello.set_client_hello().native_windows = true;
    auto sent = co_await transport::send_message(t.window_channel.sender(), hello);
    if (!sent) co_return base::make_unexpected(SessionError{SessionError::Kind::channel, sent.error().text()});
  }
  t.start_reader(t.window_channel.take_receiver(), ReaderKind::window);

  auto draw = connection->open_channel(kDrawChannel);
  if (!draw) co_return base::make_unexpected(connection_error(draw.error()));
  t.draw_channel = std::move(*draw);
  {
    auto sent = co_await transport::send_message(t.draw_channel.sender(), norla::proto::draw::draw_client_hello());
    if (!sent) co_return base::make_unexpected(SessionError{SessionError::Kind::channel, sent.error().text()});
  }
  t.start_reader(t.draw_channel.take_receiver(), ReaderKind::draw);

  // A read-only session does not open this channel, even if it is offered.
  auto input = co_await open_optional(connection, offered, kInputChannel, writable);
  if (!input) co_return base::make_unexpected(std::move(input.error()));
  if (*input) {
    t.input_channel = std::move(**input);
    t.start_reader(t.input_channel.take_receiver(), ReaderKind::input);
  }

  auto app_service = co_await open_optional(connection, offered, app::kServiceChannelType, true);
  if (!app_service) co_return base::make_unexpected(std::move(app_service.error()));
  // The whole channel moves into the client, so no reader is started for it.
  if (*app_service) t.application_service = spawn_rpc_client(executor, std::move(**app_service));

  auto application = co_await open_optional(connection, offered, app::kChannelType, true);
  if (!application) co_return base::make_unexpected(std::move(application.error()));
  if (*application) {
    t.application_channel = std::move(**application);
    t.start_reader(t.application_channel.take_receiver(), ReaderKind::application);
  }

  auto notification = co_await open_optional(connection, offered, notif::kChannelType, true);
  if (!notification) co_return base::make_unexpected(std::move(notification.error()));
  if (*notification) {
    t.notification_channel = std::move(**notification);
    t.start_reader(t.notification_channel.take_receiver(), ReaderKind::notification);
  }

  auto notif_service = co_await open_optional(connection, offered, notif::kServiceChannelType, writable);
  if (!notif_service) co_return base::make_unexpected(std::move(notif_service.error()));
  if (*notif_service) t.notification_service = spawn_rpc_client(executor, std::move(**notif_service));

  auto privilege = co_await open_optional(connection, offered, norla::proto::privilege::kChannelType, true);
  if (!privilege) co_return base::make_unexpected(std::move(privilege.error()));
  if (*privilege) {
    t.privilege_channel = std::move(**privilege);
    t.start_reader(t.privilege_channel.take_receiver(), ReaderKind::privilege);
  }

  auto& neighbours = *t.neighbours;
  {
    // The callback takes its own share of the sink, so it does not depend on this coroutine's
    // frame.
    SeamlessEventSink sink = t.sink;
    neighbours.start_port_forwarding(connection, offered,
                                     [sink](PortForwardNotice n) { (*sink)(seamless_event::PortForward{std::move(n)}); });
  }

  // Stays empty in a read-only session, so the steps below test the pointer before using it.
  std::shared_ptr<TransferTable> transfers;
  if (writable) {
    auto started = neighbours.start_file_transfers(connection, offered);
    if (!started) co_return base::make_unexpected(SessionError{SessionError::Kind::connection, started.error()});
    transfers = std::move(*started);
  }

  std::shared_ptr<ClipboardLink> clipboard;
  // Needs both channels: with only one of them offered there is no clipboard link, and the host's
  // clipboard requests are dropped. What the link posts through clipboard_tx arrives at the
  // clipboard arm of the loop.
  if (writable && offers(offered, kClipboardChannel) && offers(offered, kDataChannel)) {
    auto opened = neighbours.open_clipboard_channel(connection, transfers, t.clipboard_tx);
    if (!opened) co_return base::make_unexpected(SessionError{SessionError::Kind::connection, opened.error()});
    clipboard = std::move(*opened);
  }

  if (transfers) {
    // The table is copied into the task, not moved, because the drag link and the loop state still
    // need it.
    base::spawn_detached(executor, forward_transfer_progress(transfers->subscribe_progress(), t.sink, transfers));
  }

  std::shared_ptr<DragLink> drag;
  if (writable) {
    SeamlessEventSink sink = t.sink;
    auto opened = neighbours.open_drag_channel(connection, offered, transfers, [sink](DragSourceAnswer a) {
      (*sink)(seamless_event::DragSource{std::move(a)});
    });
    if (!opened) co_return base::make_unexpected(SessionError{SessionError::Kind::connection, opened.error()});
    drag = std::move(*opened);
  }

  {
    SeamlessEventSink sink = t.sink;
    // Opened for read-only sessions too, with the flag passed on.
    auto opened = neighbours.open_remote_tray(connection, offered, t.read_only, [sink](TrayUpdate u) {
      (*sink)(seamless_event::Tray{std::move(u)});
    });
    if (!opened) co_return base::make_unexpected(SessionError{SessionError::Kind::connection, opened.error()});
    t.tray = std::move(*opened);
  }

  (*t.sink)(seamless_event::SessionReady{t.read_only, transfers != nullptr && drag != nullptr});

  // The readers have been filling the queue since they were started, but nothing is taken from it
  // before the loop runs, so what the loop reports follows SessionReady. The links are moved only
  // here, after SessionReady has tested them.
  SeamlessState state(t, std::move(clipboard), std::move(transfers), std::move(drag));
  SessionLoop loop(t, state);
  auto ended = co_await loop.run();
  if (state.dropped_input > 0) {
    base::log::info(kSeamlessLog, "the session ended out of reach", {{"dropped_input", state.dropped_input}});
  }
  // An error is returned to the caller alone: no Ended event is reported and no close message is
  // sent.
  if (!ended) co_return base::make_unexpected(std::move(ended.error()));

  // A leave sends the close message first and then gives the participant away, without an Ended
  // event. Otherwise the loop stopped because `state.end` was set, which is why it can be
  // dereferenced below.
  if (*ended) {
    co_await send_session_close(t.session_channel.sender());
    if (t.leave) co_await t.leave(std::move(t.participant));
    co_return base::Result<void, SessionError>{};
  }
  (*t.sink)(seamless_event::Ended{*state.end});
  co_return base::Result<void, SessionError>{};
}

}  // namespace desktop::session
