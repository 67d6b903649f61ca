#include "virtualdesktop/peer/trust/participant_signer.h"

namespace virtualdesktop::peer {

namespace {

using SignResult = base::Result<Attestation, GreetingError>;

// The signature is made before the task exists, so the borrowed inputs are
// never read after the call returns.
base::Task<SignResult> ready(SignResult result) { co_return result; }

}  // namespace

std::shared_ptr<ParticipantSigner> ParticipantSigner::generate() {
  return std::make_shared<ParticipantSigner>(crypto::Ed25519KeyPair::generate());
}

ParticipantSigner::ParticipantSigner(crypto::Ed25519KeyPair key) : key_(std::move(key)) {}

base::Task<SignResult> ParticipantSigner::sign(std::span<const std::uint8_t> peer_connection_id,
                                               std::uint64_t participant_id, PeerRole role,
                                               std::span<const std::uint8_t, 32> fingerprint) const {
  auto message = attestation_signing_message(peer_connection_id, participant_id, role, fingerprint);
  if (!message) return ready(base::make_unexpected(message.error()));
  return ready(Attestation{.public_key = key_.public_key(), .signature = key_.sign(*message)});
}

}  // namespace virtualdesktop::peer
