/*
 * Carries out the single steps of a seamless desktop session: user input going out, and messages
 * and channels coming in from the peer. SessionTask holds the queues and starts detached readers
 * that post into one event queue; SeamlessState is built from it and is shared by the handlers.
 * Pointer motions are rate limited, with one held back until a deadline, while ordered input such
 * as keys and buttons goes out without that wait and discards a held motion. Window and privilege
 * messages update the shared state before the host hears of them through the sink.
 */
#include <utility>

#include "base/log.h"
#include "desktop/session/seamless/loop/session_state.h"
#include "desktop/session/seamless/motion/pointer_motion.h"
#include "norla/proto/privilege/privilege_prompt.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;

SessionTask::SessionTask(base::Executor ex, SeamlessSession s)
    : executor(std::move(ex)),
      participant(std::move(s.participant)),
      leave(std::move(s.leave)),
      sink(std::move(s.sink)),
      host_rx(std::move(s.host_events)),
      neighbours(std::move(s.neighbours)),
      canvases(std::move(s.canvases)) {
  // Both the channel readers and the per-frame readers get the sending end, so their messages meet
  // in this one queue. It has no bound, so a slow consumer lets it grow rather than holding the
  // readers back.
  std::tie(events_tx, events_rx) = base::unbounded<LoopEvent>();
  std::tie(clipboard_tx, clipboard_rx) = base::unbounded<ClipboardItem>();
}

// The reader runs detached and no handle is kept, so it cannot be joined or cancelled from here;
// what it has to say comes back through events_tx.
void SessionTask::start_reader(transport::ChannelReceiver channel, ReaderKind kind) {
  base::spawn_detached(executor, forward_server_messages(std::move(channel), events_tx, make_image_pass(kind), kind));
}

// Reads the task without moving anything out of it, so the task's fields remain usable afterwards;
// only the three links passed in are taken over. The input and draw senders are requested once,
// here.
SeamlessState::SeamlessState(SessionTask& task, std::shared_ptr<ClipboardLink> clipboard_link,
                             std::shared_ptr<TransferTable> transfer_table, std::shared_ptr<DragLink> drag_link)
    : executor(task.executor),
      clock(base::clock_of(task.executor)),
      input(task.input_channel.sender()),
      clipboard(std::move(clipboard_link)),
      sink(task.sink),
      canvases(task.canvases),
      events(task.events_tx),
      transfers(std::move(transfer_table)),
      drag(std::move(drag_link)),
      neighbours(task.neighbours),
      draw(task.draw_channel.sender()),
      incoming(task.participant.incoming_channels),
      participant_end(task.participant.end_reason) {}

// Ordered input and pointer motions.

namespace {

constexpr std::string_view kInputLog = "desktop_session::input";

void send_motion_now(SeamlessState& s, const iv1::PointerMotion& motion) {
  // The gate counts from the attempt, whatever its outcome.
  s.last_motion_sent = s.clock.now();
  send_pointer_motion(s.input, motion);
}

// Text and composition entries record the sequence and window but not what was typed, and a key
// entry does not say which key it was. Keep that in mind when adding fields.
void log_ordered(const iv1::ClientMessage& m) {
  if (!base::log::enabled(base::log::Level::debug, kInputLog)) return;
  // A missing sequence is logged as "none", which keeps it distinct from a real sequence of 0.
  auto seq = [](const std::optional<std::uint64_t>& v) -> base::log::Field {
    return v ? base::log::Field("clipboard_sequence", *v) : base::log::Field("clipboard_sequence", "none");
  };
  constexpr std::string_view text = "ordered input leaves the client";
  if (const auto* k = m.key()) {
    base::log::debug(kInputLog, text,
                     {{"kind", "key"}, {"input_seq", k->input_seq}, {"window_id", k->window_id},
                      {"pressed", k->pressed}, seq(k->clipboard_sequence)});
  } else if (const auto* b = m.button()) {
    base::log::debug(kInputLog, text,
                     {{"kind", "button"}, {"input_seq", b->input_seq}, {"window_id", b->window_id},
                      {"button", b->button}, {"pressed", b->pressed}, seq(b->clipboard_sequence)});
  } else if (const auto* w = m.wheel()) {
    base::log::debug(kInputLog, text, {{"kind", "wheel"}, {"input_seq", w->input_seq}, {"window_id", w->window_id}});
  } else if (const auto* t = m.text()) {
    base::log::debug(kInputLog, text, {{"kind", "text"}, {"input_seq", t->input_seq}, {"window_id", t->window_id}});
  } else if (const auto* c = m.composition()) {
    base::log::debug(kInputLog, text,
                     {{"kind", "composition"}, {"input_seq", c->input_seq}, {"window_id", c->window_id},
                      {"phase", static_cast<std::int64_t>(c->phase)}});
  }
}

std::uint64_t input_seq_of(const iv1::ClientMessage& m) {
  if (const auto* k = m.key()) return k->input_seq;
  if (const auto* b = m.button()) return b->input_seq;
  if (const auto* w = m.wheel()) return w->input_seq;
  if (const auto* t = m.text()) return t->input_seq;
  if (const auto* c = m.composition()) return c->input_seq;
  return 0;
}

}  // namespace

namespace {

// Wheel, text and composition have no release half, so they count as false and are dropped while
// the session is not reachable.
bool is_release(const iv1::ClientMessage& m) {
  if (const auto* k = m.key()) return !k->pressed;
  if (const auto* b = m.button()) return !b->pressed;
  return false;
}

}  // namespace

base::Task<void> handle_input(SeamlessState& s, iv1::ClientMessage message) {
  if (!s.input) co_return;
  // Releases still pass when the session is not reachable, since a lost one could leave a key or
  // button held down at the peer. Lost motions are not counted in dropped_input.
  if (!s.reachable && !is_release(message)) {
    if (!message.motion()) ++s.dropped_input;
    co_return;
  }
  if (auto* motion = message.motion()) {
    // Ties the motion to the last key, button or other ordered input that went before it. The
    // stamp is set before the copies below, so a held or resent motion carries it too.
    motion->ordered_input_seq = s.last_ordered_input_seq;
    s.last_motion = *motion;
    // A motion within the interval overwrites the held one, so intermediate positions are skipped.
    // If the interval were 10 ms and the last send at 100, motions at 103 and 107 would leave only
    // the second waiting, due at 110. A gap of exactly 10 is not held.
    if (s.last_motion_sent && s.clock.now() - *s.last_motion_sent < kMotionInterval) {
      s.pending_motion = std::move(*motion);
      co_return;
    }
    send_motion_now(s, *motion);
    co_return;
  }
  if (message.message_case() == iv1::ClientMessage::MessageCase::kNotSet) co_return;
  // A motion held from before this input must not leave after it, so it is discarded, not flushed.
  // Clearing last_motion also means resend_motion_before_drag finds nothing until the pointer
  // moves again.
  s.pending_motion.reset();
  s.last_motion.reset();
  const std::optional<std::uint64_t> unanswered = s.clipboard ? s.clipboard->unanswered_offer() : std::nullopt;
  // Overwrites whatever the caller had set, including with no value when there is no clipboard
  // link or no unanswered offer.
  if (auto* k = message.key()) k->clipboard_sequence = unanswered;
  if (auto* b = message.button()) b->clipboard_sequence = unanswered;
  // Recorded before the send suspends, and regardless of whether it succeeds.
  s.last_ordered_input_seq = input_seq_of(message);
  log_ordered(message);
  (void)co_await transport::send_message(s.input, message);
}

// Gives the moment the held motion falls due, or nothing when none is held, in which case there is
// nothing to wait for.
std::optional<base::Clock::time_point> motion_deadline(const SeamlessState& s) {
  if (!s.pending_motion || !s.last_motion_sent) return std::nullopt;
  return *s.last_motion_sent + kMotionInterval;
}

void send_pending_motion(SeamlessState& s) {
  // The slot is emptied even if the input sender is gone; otherwise motion_deadline would keep
  // returning a time already past.
  auto motion = std::exchange(s.pending_motion, std::nullopt);
  if (motion && s.input) send_motion_now(s, *motion);
}

base::Task<base::Result<void, SessionError>> resend_motion_before_drag(SeamlessState& s, std::uint64_t input_seq) {
  // Having nothing to resend counts as success. The sequence must match because a later motion or
  // an ordered input may have replaced or cleared the one the drag began from.
  if (!s.input || !s.last_motion || s.last_motion->input_seq != input_seq) co_return base::Result<void, SessionError>{};
  iv1::ClientMessage message;
  message.set_motion(*s.last_motion);
  auto sent = co_await transport::send_message(s.input, message);
  if (!sent) co_return base::make_unexpected(SessionError{SessionError::Kind::channel, sent.error().text()});
  // Reached only after a successful send, so a failure leaves the held motion and the gate
  // untouched. Left in place, the held motion could follow the one just resent.
  s.pending_motion.reset();
  s.last_motion_sent = s.clock.now();
  co_return base::Result<void, SessionError>{};
}

// Window-channel messages.

void handle_window_message(SeamlessState& s, wv1::ServerMessage message) {
  using Case = wv1::ServerMessage::MessageCase;
  auto& sink = *s.sink;
  switch (message.message_case()) {
    case Case::kNotSet:
      return;
    case Case::kWindow: {
      auto& window = *message.window();
      // Must come before the next line, which moves the window's contents into the event.
      record_window_size(s, window);
      sink(seamless_event::Window{std::move(window)});
      return;
    }
    case Case::kDestroy: {
      const std::uint64_t id = message.destroy()->window_id;
      // The state and the canvas go first, so a host reacting to WindowGone no longer finds them.
      forget_window(s, id);
      if (s.canvases) s.canvases->remove_canvas(id);
      sink(seamless_event::WindowGone{id});
      return;
    }
    case Case::kStacking:
      sink(seamless_event::Stacking{std::move(message.stacking()->window_ids)});
      return;
    case Case::kActivate:
      sink(seamless_event::Activate{message.activate()->window_id});
      return;
    case Case::kRestack:
      sink(seamless_event::Restack{std::move(*message.restack())});
      return;
    case Case::kInitiateMoveResize:
      sink(seamless_event::InitiateMoveResize{std::move(*message.initiate_move_resize())});
      return;
    case Case::kGrab:
      sink(seamless_event::Grab{message.grab()->window_id});
      return;
    case Case::kUngrab:
      sink(seamless_event::Ungrab{message.ungrab()->window_id});
      return;
    case Case::kWindowsReady:
      sink(seamless_event::WindowsComplete{});
      return;
  }
}

// Channels the peer opens.

void route_incoming_channel(SeamlessState& s, transport::IncomingChannel channel) {
  const std::string label = channel.channel_type();
  if (label == "marquen.norla.virtualdesktop.datatransfer.v1.data") {
    s.neighbours->serve_data_channel(std::move(channel), s.clipboard, s.drag);
    return;
  }
  if (label == "marquen.norla.virtualdesktop.draw.v1.frame") {
    auto accepted = channel.accept();
    // A frame channel that cannot be accepted is let go without ending the session or raising an
    // event.
    if (!accepted) return;
    base::spawn_detached(s.executor, forward_frame_messages(accepted->take_receiver(), s.events));
    return;
  }
  // Without a transfer table a content channel does not match here and falls through to the
  // forwarding route below.
  if (label == "marquen.norla.filetransfer.v1.content" && s.transfers) {
    s.neighbours->serve_content_channel(std::move(channel), s.transfers);
    return;
  }
  s.neighbours->route_forwarding_channel(std::move(channel));
}

// The privilege channel.

void handle_privilege_message(SeamlessState& s, const pv1::ServerMessage& message) {
  namespace priv = norla::proto::privilege;
  auto event = priv::read_server_message(message);
  if (auto* allowed = std::get_if<priv::ApproveAllowed>(&event)) {
    // Applies to prompts shown from now on; events already sent keep the value they were given.
    s.approve_allowed = allowed->allowed;
  } else if (auto* prompt = std::get_if<priv::PromptReceived>(&event)) {
    auto& open = s.privilege_requests;
    // The limit applies only to new ids. With the table full, a prompt repeating an open id still
    // replaces its bytes and is shown again, while an unknown id is dropped before the host sees
    // it.
    if (!open.contains(prompt->request.request_id) && open.size() >= kMaxOpenPrompts) {
      base::log::info(kSeamlessLog, "a privilege prompt past the open limit is dropped",
                      {{"request_id", prompt->request.request_id}});
      return;
    }
    // Stored before the request is moved into the event, because the id is read from it here.
    open[prompt->request.request_id] = prompt->request_bytes;
    (*s.sink)(seamless_event::PrivilegeRequest{std::move(prompt->request), s.approve_allowed});
  } else if (auto* closed = std::get_if<priv::RequestClosed>(&event)) {
    // A closed request can no longer be decided; keeping it would let the
    // agent grow the table without end.
    s.privilege_requests.erase(closed->request_id);
  }
}

}  // namespace desktop::session
