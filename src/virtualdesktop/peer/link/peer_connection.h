#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/queue.h"
#include "base/result.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/link/greeting.h"
#include "virtualdesktop/peer/link/signal.h"
#include "virtualdesktop/peer/link/trust_types.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/peer_connection_event.h"
#include "virtualdesktop/peer/remote_signal.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/errors.h"
#include "virtualdesktop/transport/path.h"

// One PeerConnection of the peer link: what it shares between its tasks, how
// each of its native events is handled, and the task that supervises it.
namespace virtualdesktop::peer {

using transport::TransportError;

// The operations of a native peer connection that a PeerConnection drives.
// NativePeerConnection is the real one; an in-memory link stands in for it
// where a test plays the other end.
class NativeLink {
 public:
  virtual ~NativeLink() = default;
  virtual base::Result<void, NativeClosed> set_remote_description(const std::string& sdp, bool is_offer) = 0;
  virtual base::Result<void, NativeClosed> add_remote_candidate(const std::string& candidate,
                                                                const std::string& media_id) = 0;
  // true: queued; false: the lane's budget is full.
  virtual base::Result<bool, NativeClosed> send(std::size_t lane, base::Bytes message) = 0;
  // The same for a message in two parts. A link that hands the parts on as
  // they are overrides this; by default they go as one buffer.
  virtual base::Result<bool, NativeClosed> send_parts(std::size_t lane, LaneMessage message);
  virtual void close() = 0;
};

std::shared_ptr<NativeLink> native_link(NativePeerConnection connection);

// What the table tells a PeerConnection task.
struct PeerConnectionCommand {
  using RemoteDescription = peer::RemoteDescription;
  using RemoteCandidate = peer::RemoteCandidate;
  struct FirstAuthorization {
    VerifiedPeerAuthorization record;
  };
  struct RenewedAuthorization {
    VerifiedPeerAuthorization record;
    tv1::SignedPeerAuthorization signed_authorization;
  };
  struct Close {};

  using Kind = std::variant<RemoteDescription, RemoteCandidate, FirstAuthorization, RenewedAuthorization, Close>;
  Kind kind;
};

// What a PeerConnection's tasks tell the signaling side.
struct PeerNotice {
  struct Outgoing {
    SignalBody body;
  };
  // Agent end: a PeerAuthorization the participant passed on over the link.
  struct PassedOnAuthorization {
    tv1::SignedPeerAuthorization authorization;
  };
  struct PathReady {};
  struct Ended {
    bool failed = false;
  };
  using Kind = std::variant<Outgoing, PassedOnAuthorization, PathReady, Ended>;
  Kind kind;
};

inline constexpr std::size_t kMaxEarlyPackets = 64;
// Events the PeerConnection task takes in one turn when they queued together.
inline constexpr std::size_t kEventRun = 16;
inline constexpr auto kGreetingTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kMaxCandidateLine = 4096;
inline constexpr std::size_t kMaxMediaId = 64;

struct PeerConnectionSetup {
  SignalingRole role = SignalingRole::participant;
  PeerConnectionId id{};
  std::uint64_t participant_id = 0;
  base::Bytes instance_id;
  std::optional<std::uint64_t> epoch;  // the agent adopts the peer's
  std::optional<std::array<std::uint8_t, 32>> machine_key;
  std::shared_ptr<const ParticipantSigner> signer;
  std::shared_ptr<const ServiceTrust> service_trust;
  std::shared_ptr<NativeLink> link;
  std::shared_ptr<transport::Connection> connection;
  base::Sender<PeerNotice> notices;
};

// Shared by a PeerConnection's task, its attestation task and the table.
class PeerConnectionShared : public std::enable_shared_from_this<PeerConnectionShared> {
 public:
  PeerConnectionShared(const base::Executor& executor, PeerConnectionSetup setup);

  const base::Executor executor;
  const SignalingRole role;
  const PeerConnectionId id;
  const std::uint64_t participant_id;
  const std::shared_ptr<const ParticipantSigner> signer;
  const std::shared_ptr<const ServiceTrust> service_trust;
  const std::shared_ptr<NativeLink> link;
  const std::shared_ptr<transport::Connection> connection;
  const base::Clock::time_point started;
  base::Sender<PeerNotice> notices;

  // The greeting, the authorization held and the path, under `mu`.
  mutable std::mutex mu;
  GreetingState greeting;
  bool remote_description_seen = false;
  std::optional<VerifiedPeerAuthorization> authorization;  // the newest accepted
  std::optional<base::Clock::time_point> lease_deadline;
  std::shared_ptr<transport::LanePath> path;  // once greeted

  // Transport packets that came before the greeting completed; touched only
  // by the PeerConnection task.
  std::deque<std::pair<std::size_t, tv1::Packet>> early_packets;

  std::int64_t elapsed_ms() const;
  void notify(PeerNotice::Kind notice);
};

// The outcome of one event: go on (false), or stop the PeerConnection (true).
using EventOutcome = base::Result<bool, TransportError>;

// Data packets of the greeted connection gathered from events that came
// together, handed to the connection in one call.
struct ArrivedData {
  std::uint64_t epoch = 0;
  std::vector<transport::Connection::ArrivedPacket> packets;
  // Hands what was gathered to the connection, in order.
  void hand_on(transport::Connection& connection);
};

// With `arrived`, a data packet of the greeted connection is added to it
// (what it holds of another path is handed on first); any other event, and
// any packet of the binding lane, hands on what it holds before it is
// handled, so the order stays as it came.
EventOutcome handle_peer_connection_event(PeerConnectionShared& shared, PeerConnectionEvent event, bool& greeted,
                                          ArrivedData* arrived = nullptr);

// The PeerConnection's task: hands the early events and then every new one to
// the event handler, carries out the table's commands, times the greeting,
// watches the lease, and reports its end on the notice queue.
base::Task<void> run_peer_connection(std::shared_ptr<PeerConnectionShared> shared,
                                     std::vector<PeerConnectionEvent> early_events,
                                     base::Receiver<PeerConnectionCommand> commands,
                                     base::Receiver<PeerConnectionEvent> events);

// Whether a renewed PeerAuthorization may replace the stored one.
bool renewal_allowed(const VerifiedPeerAuthorization& renewed, const VerifiedPeerAuthorization& stored);

// Queues one packet on the binding lane without waiting.
base::Result<void, TransportError> queue_binding_packet(PeerConnectionShared& shared, const tv1::Packet& packet);

}  // namespace virtualdesktop::peer
