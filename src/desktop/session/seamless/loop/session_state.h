#pragma once

// The inner state of one seamless session task and the handlers that work
// on it. Everything here runs on the session loop's own task, one event at a
// time, so nothing needs a lock but the tables shared with other threads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/queue.h"
#include "base/task.h"
#include "desktop/session/draw/decode_budget.h"
#include "desktop/session/frames/frame_table.h"
#include "desktop/session/frames/window_sizes.h"
#include "desktop/session/privilege/privilege_decisions.h"
#include "desktop/session/seamless/loop/seamless_session.h"
#include "desktop/session/seamless/readers/readers.h"
#include "virtualdesktop/rpc/client.h"

namespace desktop::session {

inline constexpr std::string_view kSeamlessLog = "desktop_session::seamless";

// The privilege prompts a session keeps open at once. The agent's prompts
// time out by themselves, so one it never closes must not grow the table
// without end; a further prompt is dropped (and never shown, so that no
// shown prompt becomes one that cannot be decided).
inline constexpr std::size_t kMaxOpenPrompts = 64;

// What the task holds beside the session state. Members are released in the
// reverse of their order here: the tray first, the participant last.
struct SessionTask {
  SessionTask(base::Executor ex, SeamlessSession s);

  base::Executor executor;
  Participant participant;
  std::function<base::Task<void>(Participant)> leave;
  SeamlessEventSink sink;
  base::Receiver<HostEvent> host_rx;
  std::shared_ptr<SessionNeighbours> neighbours;
  SharedCanvasMap canvases;
  // The internal queue: its receiver goes before the loop's sender.
  base::Sender<LoopEvent> events_tx;
  base::Receiver<LoopEvent> events_rx;
  virtualdesktop::transport::Channel session_channel;
  Offered offered;
  bool read_only = false;
  std::uint64_t participant_id = 0;
  virtualdesktop::transport::Channel display_channel;
  virtualdesktop::transport::Channel window_channel;
  virtualdesktop::transport::Channel draw_channel;
  virtualdesktop::transport::Channel input_channel;  // empty without input
  virtualdesktop::transport::Channel cursor_channel;
  virtualdesktop::transport::Channel application_channel;
  virtualdesktop::transport::Channel notification_channel;
  std::optional<virtualdesktop::rpc::RpcClient> application_service;
  std::optional<virtualdesktop::rpc::RpcClient> notification_service;
  virtualdesktop::transport::Channel privilege_channel;
  base::Sender<ClipboardItem> clipboard_tx;
  base::Receiver<ClipboardItem> clipboard_rx;
  std::shared_ptr<RemoteTray> tray;

  void start_reader(virtualdesktop::transport::ChannelReceiver channel, ReaderKind kind);
};

struct SeamlessState {
  SeamlessState(SessionTask& task, std::shared_ptr<ClipboardLink> clipboard, std::shared_ptr<TransferTable> transfers,
                std::shared_ptr<DragLink> drag);

  base::Executor executor;
  base::Clock& clock;
  // Ordered input and pointer motion.
  std::optional<iv1::PointerMotion> pending_motion;
  std::optional<iv1::PointerMotion> last_motion;
  std::optional<base::Clock::time_point> last_motion_sent;
  std::uint64_t last_ordered_input_seq = 0;
  virtualdesktop::transport::ChannelSender input;  // empty without an input channel
  // While the path to the machine is lost, input is dropped rather than
  // held for a later path: what the user typed into a window marked out of
  // reach must not arrive long after. Releases still go, so that nothing
  // pressed before the loss stays down.
  bool reachable = true;
  std::uint64_t dropped_input = 0;  // since the loss

  std::shared_ptr<ClipboardLink> clipboard;
  // What the application was last told it may do with the session's
  // clipboard, and the session's offer it was last given.
  ClipboardPermissions clipboard_access;
  std::optional<ClipboardOffer> remote_offer;
  std::optional<SessionEnd> end;
  FrameTable frames;
  std::shared_ptr<SharedWindowSizes> window_sizes = std::make_shared<SharedWindowSizes>();
  std::shared_ptr<DecodeBudget> decode_budget = DecodeBudget::create();
  PromptTable privilege_requests;
  bool approve_allowed = false;
  SeamlessEventSink sink;
  SharedCanvasMap canvases;
  base::Sender<LoopEvent> events;
  std::shared_ptr<TransferTable> transfers;
  std::shared_ptr<DragLink> drag;
  std::shared_ptr<SessionNeighbours> neighbours;
  virtualdesktop::transport::ChannelSender draw;
  base::Receiver<virtualdesktop::transport::IncomingChannel>& incoming;
  base::WatchReceiver<EndReason> participant_end;
};

// Ordered input and pointer motions.
base::Task<void> handle_input(SeamlessState& s, iv1::ClientMessage message);
std::optional<base::Clock::time_point> motion_deadline(const SeamlessState& s);
void send_pending_motion(SeamlessState& s);
// Before a drag-source request: the motion of the press goes once more on
// the ordered path; its failure ends the session.
base::Task<base::Result<void, SessionError>> resend_motion_before_drag(SeamlessState& s, std::uint64_t input_seq);

// Window-channel messages; the size records frame delivery reads.
void record_window_size(SeamlessState& s, const wv1::Window& window);
void forget_window(SeamlessState& s, std::uint64_t window_id);
void handle_window_message(SeamlessState& s, wv1::ServerMessage message);

// Channels the peer opens.
void route_incoming_channel(SeamlessState& s, virtualdesktop::transport::IncomingChannel channel);

// The privilege channel.
void handle_privilege_message(SeamlessState& s, const pv1::ServerMessage& message);

// Clipboard events.
base::Task<void> handle_clipboard_item(SeamlessState& s, ClipboardItem item);

// Frames.
std::optional<base::Clock::time_point> frame_deadline(const SeamlessState& s);
base::Task<void> handle_frame_event(SeamlessState& s, LoopEventPayload event);
void cancel_frames(SeamlessState& s, const std::vector<std::uint64_t>& frame_ids);
base::Task<void> deliver_frames(SeamlessState& s);
base::Task<void> request_frame(SeamlessState& s, std::uint64_t window_id);

}  // namespace desktop::session
