/*
 * Builds the message that ties a DTLS certificate fingerprint to one end of one peer connection,
 * and checks an Ed25519 signature over it. Verification rebuilds the message from the caller's own
 * values, so a signature made for another connection, participant, role or fingerprint does not
 * match.
 */
#include "virtualdesktop/peer/trust/attestation.h"

#include <algorithm>

#include "crypto/scoped_signing.h"

namespace virtualdesktop::peer {

namespace {

base::unexpected<GreetingError> refuse(std::string_view text) {
  return base::make_unexpected(GreetingError{GreetingError::Kind::refused, text});
}

}  // namespace

base::Result<base::Bytes, GreetingError> attestation_signing_message(std::span<const std::uint8_t> peer_connection_id,
                                                                     std::uint64_t participant_id, PeerRole role,
                                                                     std::span<const std::uint8_t, 32> fingerprint) {
  if (peer_connection_id.size() != 16 || participant_id == 0) return refuse("attestation scope");
  // Offsets: 0 to 15 connection id, 16 to 23 participant, 24 role, 25 to 56 fingerprint. The array
  // starts uninitialised, and the id's length check above is what guarantees that the first 16
  // bytes are filled and not overrun.
  std::array<std::uint8_t, 57> attested;
  std::copy(peer_connection_id.begin(), peer_connection_id.end(), attested.begin());
  // Most significant byte first: for 0x0102030405060708, i = 0 shifts by 56 and stores 1, i = 7
  // shifts by 0 and stores 8.
  for (int i = 0; i < 8; ++i) attested[16 + i] = static_cast<std::uint8_t>(participant_id >> (56 - 8 * i));
  attested[24] = static_cast<std::uint8_t>(role);
  std::copy(fingerprint.begin(), fingerprint.end(), attested.begin() + 25);
  return crypto::scoped_signing_message(kHelloScope, attested);
}

base::Result<void, GreetingError> verify_dtls_attestation(std::span<const std::uint8_t> public_key,
                                                         std::span<const std::uint8_t> signature,
                                                         std::span<const std::uint8_t> peer_connection_id,
                                                         std::uint64_t participant_id, PeerRole role,
                                                         std::span<const std::uint8_t, 32> fingerprint) {
  // The order decides which refusal is reported: key, signature length, scope, then the signature
  // itself.
  if (!crypto::ed25519_point_decodes(public_key)) return refuse("attestation key");
  if (signature.size() != crypto::kEd25519SignatureSize) return refuse("attestation signature");
  auto message = attestation_signing_message(peer_connection_id, participant_id, role, fingerprint);
  if (!message) return base::make_unexpected(message.error());
  if (!crypto::ed25519_verify(public_key, *message, signature)) return refuse("attestation signature");
  return {};
}

}  // namespace virtualdesktop::peer
