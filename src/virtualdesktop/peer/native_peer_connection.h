#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/async.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "base/result.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/peer/native_shared_state.h"
#include "virtualdesktop/peer/peer_connection_event.h"
#include "virtualdesktop/peer/rtc_configuration.h"

namespace virtualdesktop::shared_port {
class SharedPort;
}

// The peer link's own face of a WebRTC peer connection: 14 lanes with byte
// budgets, descriptions and candidates as texts, and events on one queue.
// Nothing of the WebRTC stack shows here.
namespace virtualdesktop::peer {

struct NativeCommand;

struct NativeStackOptions {
  // Gather host candidates on loopback interfaces too. The stack ignores them
  // by default; a machine whose only network is loopback (a test namespace)
  // needs them.
  bool use_loopback = false;
};

// The WebRTC stack of the process: its peer connection factory with threads
// of its own (a network thread that is also the signaling thread, and a
// worker thread). Peer connections made through it are closed when it goes;
// it must not be released on one of its threads.
class NativeStack {
 public:
  static base::Result<std::shared_ptr<NativeStack>, NativeError> start(
      NativeStackOptions options = {});
  ~NativeStack();
  NativeStack(const NativeStack&) = delete;
  NativeStack& operator=(const NativeStack&) = delete;

  class Core;  // the stack itself, known only inside this component
  Core& core() { return *core_; }

  explicit NativeStack(std::unique_ptr<Core> core);

 private:
  std::unique_ptr<Core> core_;
};

// A handle on one native peer connection, cheap to copy; every copy drives
// the same connection, and releasing the last one closes it. Usable from any
// thread; no operation waits.
class NativePeerConnection {
 public:
  // Queues the peer's offer (`is_offer`) or answer. Applying it happens
  // later; its failure arrives as a failed event.
  base::Result<void, NativeClosed> set_remote_description(std::string_view sdp,
                                                          bool is_offer) const;
  // Queues one trickled candidate of the peer ("candidate:..." line).
  base::Result<void, NativeClosed> add_remote_candidate(std::string_view candidate,
                                                        std::string_view media_id) const;
  // Queues one binary message on an open lane: true when queued, false when
  // the lane's budget is full (a path wake follows once room frees up).
  // Refused as closed on lane 14 or more, above 16,512 bytes (or the peer's
  // smaller max-message-size), on a lane that is not open, or once closed.
  base::Result<bool, NativeClosed> send(std::size_t lane, base::Bytes message) const;
  // The same for a message in two parts, copied once, into the stack's buffer.
  base::Result<bool, NativeClosed> send(std::size_t lane, LaneMessage message) const;
  // Closes the peer connection; idempotent.
  void close() const;

  bool is_closed() const;

 private:
  friend class NativePeerConnector;
  struct Holder;
  explicit NativePeerConnection(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
  std::shared_ptr<Holder> holder_;
};

struct NativePeerConnectionParts {
  NativePeerConnection connection;
  // At most 256 events wait here; a full queue holds the peer connection up
  // (realtime messages are dropped instead). It ends after the close.
  base::Receiver<PeerConnectionEvent> events;
};

inline constexpr std::size_t kEventQueueCapacity = 256;

// Makes the peer connections of one participant.
class NativePeerConnector {
 public:
  // With `shared_port` (the session's "[sessions] udp_port"), peer connections
  // that may use every kind of candidate carry their ICE traffic over UDP
  // through it; without, each binds sockets of its own.
  explicit NativePeerConnector(std::shared_ptr<NativeStack> stack,
                               std::shared_ptr<shared_port::SharedPort> shared_port = nullptr)
      : stack_(std::move(stack)), shared_port_(std::move(shared_port)) {}

  // Checks the configuration against the executor's clock and starts the
  // peer connection's task on `executor` (an empty executor: no runtime).
  // The offering side sets `create_lanes`: it opens the 14 lanes and makes the
  // offer; the answering side waits for an offer and takes the lanes the peer
  // opens.
  base::Result<NativePeerConnectionParts, NativeError> create(const base::Executor& executor,
                                                              bool create_lanes,
                                                              const RtcConfiguration& config) const;

 private:
  std::shared_ptr<NativeStack> stack_;
  std::shared_ptr<shared_port::SharedPort> shared_port_;
};

}  // namespace virtualdesktop::peer
