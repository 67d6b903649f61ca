#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/notify.h"
#include "base/queue.h"
#include "base/result.h"
#include "virtualdesktop/peer/link/signal.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/peer_connection_event.h"
#include "virtualdesktop/peer/trust/participant_signer.h"
#include "virtualdesktop/peer/trust/service_trust.h"

namespace virtualdesktop::transport {
class Connection;
}

namespace virtualdesktop::peer {

class NativeLink;

// SHA-256 of the participant's own (service-signed) authorization.
using AuthorizationDigest = std::array<std::uint8_t, 32>;

// A failure of the signaling: a refused signal or PeerConnection, a closed
// Signaling, or a failure passed through from the native layer or from the
// verification of a peer authorization. Texts are fixed and lower case.
struct SignalingError {
  enum class Kind : std::uint8_t { refused = 0, closed = 1, native = 2, authorization = 3 };
  Kind kind = Kind::refused;
  std::string text;

  static SignalingError refused(std::string_view t) { return {Kind::refused, std::string(t)}; }
  static SignalingError closed() { return {Kind::closed, "the signaling is closed"}; }

  const std::string& display() const { return text; }
  friend bool operator==(const SignalingError&, const SignalingError&) = default;
};

// At most this many PeerConnections live at once.
inline constexpr std::size_t kMaxPeerConnections = 4;
// The 65th candidate signal of one PeerConnection closes it.
inline constexpr std::uint64_t kMaxCandidateSignals = 64;

// Fixed at creation; the participant's join fills them.
struct SignalingSettings {
  // The scope every PeerAuthorization must name.
  std::string machine_id;
  std::string session_id;
  // Verifies service signatures and tells the service's time.
  std::shared_ptr<const ServiceTrust> service_trust;
  // Signs this end's DTLS attestations.
  std::shared_ptr<const ParticipantSigner> signer;
  // Makes the native peer connections of the offers an agent receives; the
  // participant makes its own offers and may leave it out.
  std::optional<NativePeerConnector> connector;
  // 16 random bytes drawn once per transport instance.
  std::array<std::uint8_t, 16> instance_id{};
  SignalingRole role = SignalingRole::participant;
  // The public key the peer's Hellos must carry (the machine's, for the
  // participant), when known.
  std::optional<std::array<std::uint8_t, 32>> machine_key;
};

// A local offer that waits for the service to name its PeerConnection: the
// offer's text (already sent), the native peer connection not yet started,
// and the events it reported meanwhile, in order, the offer's own included.
struct PendingOffer {
  std::string sdp;
  std::optional<NativePeerConnectionParts> peer_connection;  // taken once, when started
  std::vector<PeerConnectionEvent> events;
};

// The shared state through which one transport connection gets its WebRTC
// peer connections: it turns signals into requests to the right
// PeerConnection, creates PeerConnections and keeps them in a table of at most
// four, verifies and delivers peer authorizations, and queues what the local
// PeerConnections produce for the service.
//
// Shared by the participant's tasks; each PeerConnection's tasks hold it only
// weakly. One mutex guards the table, the digests and the flags; it is never
// held across a wait, and nothing here waits.
class Signaling : public std::enable_shared_from_this<Signaling> {
  struct PassKey {};

 public:
  struct Created {
    std::shared_ptr<Signaling> signaling;
    // Signals for the service, in the order they were produced. It ends once
    // the Signaling is gone.
    base::Receiver<Signal> outgoing;
  };

  // PeerConnection tasks run on `executor`.
  static Created create(const base::Executor& executor, SignalingSettings settings,
                        std::shared_ptr<transport::Connection> connection,
                        const AuthorizationDigest& participant_authorization_digest);

  // Starts the PeerConnection of a local offer under the id the service gave
  // it, with the events kept so far. Participant only.
  base::Result<void, SignalingError> start_peer_connection_from_offer(std::span<const std::uint8_t> peer_connection_id,
                                                                      PendingOffer& offer);

  // Hands one signal from the service to its PeerConnection. A refused signal
  // is logged (and returned for the caller's information); a signal for an
  // unknown PeerConnection is dropped.
  base::Result<void, SignalingError> handle_signal(Signal signal);

  // Puts a new native peer connection in the table and starts its tasks; on
  // failure the peer connection is closed and dropped.
  base::Result<void, SignalingError> insert_peer_connection(const PeerConnectionId& id,
                                                            NativePeerConnectionParts native,
                                                            std::vector<PeerConnectionEvent> early_events);

  // The same over any native link (the native peer connection, or an
  // in-memory stand-in where a test plays the other end).
  base::Result<void, SignalingError> insert_link(const PeerConnectionId& id, std::shared_ptr<NativeLink> link,
                                                 base::Receiver<PeerConnectionEvent> events,
                                                 std::vector<PeerConnectionEvent> early_events);

  // Queues a signal of a PeerConnection for the service, while that
  // PeerConnection is still in the table.
  void queue_outgoing_signal(const PeerConnectionId& id, SignalBody body);

  // Verifies one PeerAuthorization and delivers it to its PeerConnection.
  // `from_signal`: it came from the service (a failure closes the
  // PeerConnection) rather than over the PeerConnection (a failure is only
  // logged).
  base::Result<void, SignalingError> apply_peer_authorization(const PeerConnectionId& id,
                                                              const tv1::SignedPeerAuthorization& authorization,
                                                              bool from_signal);

  // The current PeerAuthorization of every PeerConnection that has one, for
  // the lease renewal to hand back to the service.
  std::vector<tv1::SignedPeerAuthorization> hand_over_authorization() const;

  // The participant's own authorization was renewed: the new digest becomes
  // current, the old one stays acceptable, and parked PeerAuthorizations are
  // applied again.
  void apply_participant_authorization(const AuthorizationDigest& digest);

  // No PeerConnection is admitted any more; every one is told to close.
  void close();

  // Fired (one stored permit) when the last PeerConnection has ended and,
  // half a second later, none has replaced it. The supervision loop of the
  // participant waits on it.
  base::Notifier& new_peer_connection_notifier() { return new_peer_connection_; }

  const SignalingSettings& settings() const { return settings_; }
  std::uint64_t participant_id() const { return participant_id_; }
  std::size_t peer_connection_count() const;
  // Test seam: the largest of each per-PeerConnection table, so that a
  // fuzzer can check they stay within their limits. Only while no
  // PeerConnection task runs.
  struct SizesForTesting {
    std::size_t peer_connections = 0, candidate_signals = 0, early_packets = 0, buffered_hellos = 0;
  };
  SizesForTesting sizes_for_testing() const;
  bool is_closed() const;

  Signaling(PassKey, const base::Executor& executor, SignalingSettings settings,
            std::shared_ptr<transport::Connection> connection, const AuthorizationDigest& digest,
            base::Sender<Signal> outgoing);
  ~Signaling();
  Signaling(const Signaling&) = delete;
  Signaling& operator=(const Signaling&) = delete;

  struct Table;  // the locked state, known only to the implementation

 private:
  friend struct SignalingAccess;

  const base::Executor executor_;
  const SignalingSettings settings_;
  const std::shared_ptr<transport::Connection> connection_;
  const std::uint64_t participant_id_;
  base::Sender<Signal> outgoing_;
  base::Notifier new_peer_connection_;
  std::unique_ptr<Table> table_;
};

// Waits on a new native peer connection's events for its local offer and
// yields the offer's text; every event taken meanwhile, the offer's own
// included, is appended to `kept` for the PeerConnection task. Fails with
// "the PeerConnection failed" (that event is not kept) or "events ended".
// It sets no time limit of its own; callers bound it.
base::Task<base::Result<std::string, SignalingError>> watch_peer_connection(base::Receiver<PeerConnectionEvent>& events,
                                                                          std::vector<PeerConnectionEvent>& kept);

}  // namespace virtualdesktop::peer
