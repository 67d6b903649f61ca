#pragma once

// The Hello attestation of the stand-ins: an Ed25519 key that signs the
// attestation of its end's DTLS fingerprint, and the check of the peer's.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testing/agent/greeting.h"

namespace norla::testing::agent {

// The 90 signed bytes: the Hello scope, a zero byte, the peer connection id,
// the participant id (big-endian), the attesting role and its fingerprint.
base::Result<std::vector<std::uint8_t>, GreetingError> attestation_signing_message(
    std::span<const std::uint8_t> peer_connection_id, std::uint64_t participant_id, GreetingRole role,
    const DtlsFingerprint& fingerprint);

// Strict Ed25519 verification of an attestation (small-order keys and R
// points are refused like a wrong signature).
base::Result<void, GreetingError> verify_dtls_attestation(std::span<const std::uint8_t> public_key,
                                                          std::span<const std::uint8_t> signature,
                                                          std::span<const std::uint8_t> peer_connection_id,
                                                          std::uint64_t participant_id, GreetingRole role,
                                                          const DtlsFingerprint& fingerprint);

// Strict Ed25519 verification of a signature over `scope`, a zero byte and
// `message`.
bool verify_scoped_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                             std::string_view scope, std::span<const std::uint8_t> message);

// SHA-256 of `bytes`.
Key32 sha256(std::span<const std::uint8_t> bytes);

// Fresh random bytes.
template <std::size_t N>
std::array<std::uint8_t, N> random_array();
void fill_random(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  fill_random(out);
  return out;
}

// An Ed25519 key pair made from a 32-byte seed (tests pass a fixed one so the
// other end can be told the public half). The secret is wiped on release.
class SigningKey {
 public:
  explicit SigningKey(std::span<const std::uint8_t, 32> seed);
  static SigningKey generate();
  ~SigningKey();
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&) = delete;

  const Key32& public_key() const { return public_key_; }
  Signature64 sign(std::span<const std::uint8_t> message) const;
  base::Result<LocalAttestation, GreetingError> attest(std::span<const std::uint8_t> peer_connection_id,
                                                       std::uint64_t participant_id, GreetingRole role,
                                                       const DtlsFingerprint& fingerprint) const;

 private:
  std::array<std::uint8_t, 64> secret_{};
  Key32 public_key_{};
};

}  // namespace norla::testing::agent
