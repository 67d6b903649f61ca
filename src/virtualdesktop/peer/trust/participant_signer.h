#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/async.h"
#include "base/result.h"
#include "crypto/ed25519.h"
#include "virtualdesktop/peer/greeting_error.h"
#include "virtualdesktop/peer/trust/attestation.h"

namespace virtualdesktop::peer {

// The participant's Ed25519 key of one join, made fresh for every join: its
// public key goes to the service with the new participant, and the peer link
// has it sign each PeerConnection's DTLS attestation. Shared by the
// participant and every PeerConnection; the secret is wiped when the last
// holder lets go.
class ParticipantSigner {
 public:
  // A new key from 32 fresh random bytes.
  static std::shared_ptr<ParticipantSigner> generate();
  explicit ParticipantSigner(crypto::Ed25519KeyPair key);

  const crypto::Ed25519PublicKey& public_key() const { return key_.public_key(); }
  // For the participant's other signatures (privilege decisions).
  const crypto::Ed25519KeyPair& key_pair() const { return key_; }

  // The attestation of `fingerprint` for this PeerConnection: the public key
  // and the signature over attestation_signing_message. Completes without
  // waiting; fails only as that message does ("attestation scope").
  base::Task<base::Result<Attestation, GreetingError>> sign(std::span<const std::uint8_t> peer_connection_id,
                                                            std::uint64_t participant_id, PeerRole role,
                                                            std::span<const std::uint8_t, 32> fingerprint) const;

 private:
  crypto::Ed25519KeyPair key_;
};

}  // namespace virtualdesktop::peer
