#pragma once

// Two transport connections joined by the real peer link, as a client and
// its machine are: each end's Signaling (participant and agent) makes its
// native peer connection on a WebRTC stack of its own, greets the other and
// installs the link as the connection's path; the pair relays the signals
// and signs the PeerAuthorizations as the service does. The same members as
// LoopbackPair, so that one benchmark body runs over either.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "base/task.h"
#include "virtualdesktop/peer/link/testing/signaling_pair.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace bench {

struct PeerLinkPair {
  // The stacks stay where they were started (a side of an emulated link, or
  // this namespace); the runtime's threads, and the local sockets the
  // benchmarks make on them, live in the namespace of the calling thread.
  PeerLinkPair(std::shared_ptr<virtualdesktop::peer::NativeStack> client_stack,
               std::shared_ptr<virtualdesktop::peer::NativeStack> agent_stack);
  ~PeerLinkPair();
  PeerLinkPair(const PeerLinkPair&) = delete;
  PeerLinkPair& operator=(const PeerLinkPair&) = delete;

  // Empty once both ends are established; otherwise what failed.
  const std::string& error() const { return error_; }

  base::Runtime rt;
  std::shared_ptr<virtualdesktop::transport::Connection> client, agent;
  virtualdesktop::transport::testing::RelayedEvents client_events, agent_events;

 private:
  std::shared_ptr<virtualdesktop::peer::testing::TestService> service_;
  std::optional<virtualdesktop::peer::testing::SignalingPair> signaling_;
  base::JoinHandle<void> renewals_;
  std::string error_;
};

}  // namespace bench
