#pragma once

#include <memory>

#include "base/async.h"
#include "base/queue.h"
#include "virtualdesktop/peer/native_command.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/native_shared_state.h"
#include "virtualdesktop/peer/rtc_configuration.h"
#include "virtualdesktop/shared_port/shared_port.h"

namespace virtualdesktop::peer {

struct NativeTaskStart {
  CheckedRtcConfiguration config;
  std::shared_ptr<NativeSharedState> state;
  base::Receiver<NativeCommand> commands;
  base::Sender<NativeCommand> handler_commands;  // for the stack's callbacks
  bool create_lanes = false;
  // With the session's shared UDP port: the port and this peer connection's
  // route on it, which carries the ICE traffic over UDP. Both or neither.
  std::shared_ptr<shared_port::SharedPort> shared_port;
  std::shared_ptr<shared_port::Route> route;
};

// Starts the task that owns one WebRTC peer connection of `stack`; nobody
// joins it, it ends after the shutdown command or the close of the state.
void spawn_native_peer_connection(NativeStack& stack, const base::Executor& executor,
                                  NativeTaskStart start);

}  // namespace virtualdesktop::peer
