#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/ed25519.h"
#include "virtualdesktop/peer/greeting_error.h"

// The DTLS attestation of a Hello: a signature by the key named in the Hello
// over the PeerConnection's scope and the sender's DTLS certificate
// fingerprint, which ties that certificate to the signing key.
namespace virtualdesktop::peer {

inline constexpr std::string_view kHelloScope = "marquen.norla.transport.v1.Hello";

// Which end of a PeerConnection: the number the attested message carries.
enum class PeerRole : std::uint8_t { participant = 1, agent = 2 };

struct Attestation {
  crypto::Ed25519PublicKey public_key{};
  crypto::Ed25519Signature signature{};
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// The 90 signed bytes: the Hello scope, a zero byte, then the 57-byte message
// (peer connection id, participant id as unsigned 64-bit big-endian, role,
// fingerprint). A peer connection id of another length than 16 or a
// participant id of 0: refused, "attestation scope".
base::Result<base::Bytes, GreetingError> attestation_signing_message(
    std::span<const std::uint8_t> peer_connection_id, std::uint64_t participant_id, PeerRole role,
    std::span<const std::uint8_t, 32> fingerprint);

// Refused "attestation key" when the key is not 32 bytes decoding to a curve
// point; "attestation signature" for a signature of another length or one
// that does not verify strictly (small-order keys and R included);
// "attestation scope" as above.
base::Result<void, GreetingError> verify_dtls_attestation(std::span<const std::uint8_t> public_key,
                                                         std::span<const std::uint8_t> signature,
                                                         std::span<const std::uint8_t> peer_connection_id,
                                                         std::uint64_t participant_id, PeerRole role,
                                                         std::span<const std::uint8_t, 32> fingerprint);

}  // namespace virtualdesktop::peer
