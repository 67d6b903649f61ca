#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "base/uuid.h"
#include "norla/v1/peer_connection.h"
#include "norla/v1/signing.h"

// The stand-in device service's view of the machine's agent. The service
// relays everything a participant sends for the agent through this
// interface and hands back what the agent answers, as the real service does
// between the two ends of a session.
//
// Threads: the service calls every member from its own server thread, one
// call at a time per service, and awaits the returned task there; a member
// may take as long as it needs (the participant's request is held meanwhile)
// and may hop to executors of its own. No member may throw. The candidate
// sink may be called from any thread, at any time, also after the service
// has gone (calls are then dropped).
namespace norla_testing {

// The keys a verifier of the service's signatures needs: the issuer that
// every authorization names, and the public keys by key id, exactly as the
// service lists them to the participant.
struct ServiceKeySet {
  std::string issuer;
  std::vector<norla::v1::SigningKey> signing_keys;
};

// Why the agent did not do what was asked. The service answers the
// participant's request with "PEER_CONNECTION_ABORTED" when an offer is not
// answered or its authorization refused, "MIGRATION_REFUSED" for a refused
// migration step, and an internal error otherwise; `text` goes into the
// error's message.
struct AgentError {
  std::string text;
};

// One participant as the service has admitted it.
struct AgentParticipant {
  std::string session_id;
  std::string machine_id;
  std::int64_t participant_id = 0;  // positive
  // The participant's Ed25519 public key (32 bytes), as it asked to join.
  base::Bytes participant_public_key;
  // The participant's authorization as the service signed it (message: an
  // encoded control.v1 Authorization). Its SHA-256 is the
  // participant_authorization_sha256 of every peer authorization below.
  norla::v1::SignedMessage participant_authorization;
};

// A peer connection the participant offers.
struct AgentOffer {
  AgentParticipant participant;
  base::Uuid peer_connection_id;
  std::string offer_sdp;
  ServiceKeySet service_keys;
};

// The service's signed transport.v1 PeerAuthorization of one peer
// connection (signed over the scope "marquen.norla.transport.v1.PeerAuthorization").
// It names the DTLS fingerprints of both ends, so it can only be made once
// the agent has answered; the service hands it over before the participant
// hears the answer, and again on every renewal of the participant's lease
// (the lease in it lasts at most 30 seconds).
struct AgentAuthorization {
  AgentParticipant participant;  // with the authorization current at this time
  base::Uuid peer_connection_id;
  norla::v1::SignedMessage peer_authorization;
  ServiceKeySet service_keys;
};

// Which half of a channel migration the participant sends.
enum class MigrationPhase { prepare, commit };

struct AgentMigrationStep {
  std::string session_id;
  std::int64_t participant_id = 0;
  MigrationPhase phase = MigrationPhase::prepare;
  base::Bytes checkpoint;  // the participant's encoded transport.v1 Checkpoint, as sent
};

// Where the agent reports the ICE candidates it gathers after (or while)
// answering. Candidates of a peer connection are kept in the order reported;
// after `candidates_complete`, and beyond 256, further candidates of it are
// dropped.
class AgentCandidateSink {
 public:
  virtual ~AgentCandidateSink() = default;
  virtual void add_candidate(const base::Uuid& peer_connection_id, norla::v1::IceCandidate candidate) = 0;
  virtual void candidates_complete(const base::Uuid& peer_connection_id) = 0;
};

class AgentLink {
 public:
  virtual ~AgentLink() = default;

  // Answers an offer with the answer's SDP text. Candidates go to `sink`
  // (already registered for this peer connection when this is called); those
  // reported before this returns travel in the service's answer to the
  // participant, later ones through its candidate reads.
  virtual base::Task<base::Result<std::string, AgentError>> answer_offer(
      const AgentOffer& offer, std::shared_ptr<AgentCandidateSink> sink) = 0;

  // A new or renewed peer authorization for a peer connection this agent
  // answered.
  virtual base::Task<base::Result<base::Unit, AgentError>> authorize(const AgentAuthorization& authorization) = 0;

  // A candidate the participant gathered, in the order it uploaded them.
  virtual base::Task<base::Result<base::Unit, AgentError>> add_participant_candidate(
      const base::Uuid& peer_connection_id, const norla::v1::IceCandidate& candidate) = 0;

  // The participant has no further candidates for the peer connection.
  virtual base::Task<base::Result<base::Unit, AgentError>> participant_candidates_complete(
      const base::Uuid& peer_connection_id) = 0;

  // One migration step; yields the agent's encoded Checkpoint in answer.
  virtual base::Task<base::Result<base::Bytes, AgentError>> migrate(const AgentMigrationStep& step) = 0;

  // The participant deleted the peer connection.
  virtual base::Task<void> close_peer_connection(const base::Uuid& peer_connection_id) = 0;

  // The participant left, or the service ended it: every peer connection of
  // it is gone.
  virtual base::Task<void> participant_ended(const std::string& session_id, std::int64_t participant_id) = 0;
};

}  // namespace norla_testing
