#pragma once

// Test support: a Signaling in each role over real native peer connections,
// joined as the service joins them. The pair plays the service: it relays
// the signals and issues the PeerAuthorizations. Never linked into the
// program.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer::testing {

struct SignalingEnd {
  std::shared_ptr<transport::Connection> connection;
  base::Receiver<transport::ConnectionEvent> events;
  std::shared_ptr<Signaling> signaling;
};

// What the pair's service does with the agent's answer before the
// participant sees it, and which fingerprints it authorizes.
struct ServicePlay {
  std::function<std::string(std::string)> rewrite_answer = [](std::string s) { return s; };
  std::function<void(Grant&)> adjust_grant = [](Grant&) {};
  // The agent's own PeerAuthorization names the certificate of its real
  // answer, so that only the participant believes the rewritten one.
  bool agent_authorized_as_answered = false;
};

struct SignalingPairSetup {
  // Where each end makes its native peer connections (one stack may serve
  // both).
  std::shared_ptr<NativeStack> participant_stack, agent_stack;
  std::uint64_t participant_id = 7;
  // The PeerAuthorizations' lease and expiry, from the time they are issued.
  std::chrono::seconds lease{20};
  std::chrono::seconds expiry{300};
};

class SignalingPair {
 public:
  SignalingPair(const base::Executor& executor, std::shared_ptr<const TestService> service, SignalingPairSetup setup);
  ~SignalingPair();
  SignalingPair(const SignalingPair&) = delete;
  SignalingPair& operator=(const SignalingPair&) = delete;

  // Makes the participant's offer, has the agent answer it through the
  // service, and starts both PeerConnections; the error says which step
  // failed. Once only.
  base::Task<base::Result<void, std::string>> connect(ServicePlay play = {});
  // A later lease of `lease` from now within the same PeerAuthorization's
  // life, handed to the participant as the service's renewal does (the
  // participant passes it on to the agent over the link): the renewal, or
  // why none was made.
  base::Result<tv1::SignedPeerAuthorization, std::string> renew(std::chrono::seconds lease);
  // Closes both Signalings and stops relaying.
  void close();

  SignalingEnd participant, agent;
  const PeerConnectionId& id() const { return id_; }
  const AuthorizationDigest& digest() const { return digest_; }
  // The participant's offer, as the service received it.
  const std::string& offer() const { return offer_; }

 private:
  SignalingEnd make(SignalingRole role, base::Receiver<Signal>& outgoing);

  base::Executor executor_;
  std::shared_ptr<const TestService> service_;
  SignalingPairSetup setup_;
  std::shared_ptr<ParticipantSigner> agent_key_ = ParticipantSigner::generate();
  AuthorizationDigest digest_;
  PeerConnectionId id_;
  std::string offer_;
  std::vector<base::JoinHandle<void>> relays_;
};

}  // namespace virtualdesktop::peer::testing
