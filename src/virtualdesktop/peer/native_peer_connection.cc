/*
 * Turns calls on a connection handle into work for a task that runs on an executor. Descriptions
 * and candidates travel as commands on an unbounded queue, so those calls return before anything
 * is applied, while messages go straight to the shared state and bypass the commands. Creation
 * checks the configuration, builds both queues and the state, starts the task and hands back the
 * handle with the receiving end of the events.
 */
#include "virtualdesktop/peer/native_peer_connection.h"

#include "base/clock.h"
#include "virtualdesktop/peer/native_command.h"
#include "virtualdesktop/peer/native_task.h"

namespace virtualdesktop::peer {

// Shared by the copies of a handle. It cannot be copied itself, because the destructor of any copy
// would close the connection for the others.
struct NativePeerConnection::Holder {
  Holder(std::shared_ptr<NativeSharedState> s, base::Sender<NativeCommand> c)
      : state(std::move(s)), commands(std::move(c)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  std::shared_ptr<NativeSharedState> state;
  base::Sender<NativeCommand> commands;

  void close() {
    // The state closes first, so later calls are refused at once, even before the task gets to the
    // Shutdown command.
    state->close();
    commands.send_now(NativeCommand{NativeCommand::Shutdown{}});
  }
  ~Holder() { close(); }
};

base::Result<void, NativeClosed> NativePeerConnection::set_remote_description(
    std::string_view sdp, bool is_offer) const {
  if (holder_->state->closed()) return base::make_unexpected(NativeClosed{});
  // The queue can refuse although the check above passed, so this too is reported as closed.
  // Success means queued, not applied.
  if (!holder_->commands.send_now(
          NativeCommand{NativeCommand::RemoteDescription{std::string(sdp), is_offer}})) {
    return base::make_unexpected(NativeClosed{});
  }
  return {};
}

base::Result<void, NativeClosed> NativePeerConnection::add_remote_candidate(
    std::string_view candidate, std::string_view media_id) const {
  if (holder_->state->closed()) return base::make_unexpected(NativeClosed{});
  if (!holder_->commands.send_now(NativeCommand{
          NativeCommand::RemoteCandidate{std::string(candidate), std::string(media_id)}})) {
    return base::make_unexpected(NativeClosed{});
  }
  return {};
}

base::Result<bool, NativeClosed> NativePeerConnection::send(std::size_t lane,
                                                            base::Bytes message) const {
  return holder_->state->queue(lane, std::move(message));
}

base::Result<bool, NativeClosed> NativePeerConnection::send(std::size_t lane, LaneMessage message) const {
  return holder_->state->queue(lane, std::move(message));
}

void NativePeerConnection::close() const { holder_->close(); }

bool NativePeerConnection::is_closed() const { return holder_->state->closed(); }

base::Result<NativePeerConnectionParts, NativeError> NativePeerConnector::create(
    const base::Executor& executor, bool create_lanes, const RtcConfiguration& config) const {
  if (!executor) {
    return base::make_unexpected(
        NativeError{NativeError::Kind::unavailable, std::string(kNoRuntimeText)});
  }
  // Checked before any queue, route or task exists, so a refused configuration leaves nothing to
  // undo.
  auto checked = check_rtc_configuration(config, base::clock_of(executor).system_now());
  if (!checked) return base::make_unexpected(std::move(checked.error()));

  auto [event_tx, event_rx] = base::bounded<PeerConnectionEvent>(kEventQueueCapacity);
  auto [command_tx, command_rx] = base::unbounded<NativeCommand>();
  auto state = std::make_shared<NativeSharedState>(std::move(event_tx));

  NativeTaskStart start;
  if (shared_port_ && !checked->relay_only) {
    std::vector<std::string> urls;
    for (const auto& server : checked->ice_servers) {
      urls.insert(urls.end(), server.urls.begin(), server.urls.end());
    }
    start.shared_port = shared_port_;
    // The route is opened with the full URL list, so the URLs are gathered before remove_stun_urls
    // changes the configuration that the task receives.
    start.route = shared_port_->open_route(urls);
    remove_stun_urls(*checked);
  }
  start.config = std::move(*checked);
  start.state = state;
  start.commands = std::move(command_rx);
  // The task holds a sender of its own queue, so the queue does not end just because the handle's
  // sender goes; the Shutdown from Holder::close() is what tells the task to stop.
  start.handler_commands = command_tx;
  start.create_lanes = create_lanes;
  spawn_native_peer_connection(*stack_, executor, std::move(start));

  auto holder = std::make_shared<NativePeerConnection::Holder>(std::move(state),
                                                               std::move(command_tx));
  return NativePeerConnectionParts{NativePeerConnection(std::move(holder)), std::move(event_rx)};
}

}  // namespace virtualdesktop::peer
