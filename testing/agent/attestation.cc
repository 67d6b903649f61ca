/*
 * Signs and checks the Ed25519 statement that binds a DTLS fingerprint to one peer connection,
 * participant and role. SigningKey::attest and verify_dtls_attestation both build their bytes with
 * attestation_signing_message, so a change of layout there moves the two ends together. Unusable
 * input comes back as one of three refused errors, for the scope, the key or the signature, while
 * a libsodium that does not start ends in fatal. The library has to be started before its other
 * calls: the entry points do it themselves, and signing relies on the key's constructor having
 * done it.
 */
#include "testing/agent/attestation.h"

#include <sodium.h>

#include <algorithm>

#include "virtualdesktop/transport/attester.h"
#include "virtualdesktop/transport/errors.h"

namespace norla::testing::agent {

namespace {

// The function-local static runs sodium_init once, even when several threads arrive together.
// sodium_init returns 1 when the library was already started, so the test is for a negative result
// and not for a nonzero one.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) virtualdesktop::transport::fatal("libsodium cannot start");
}

constexpr GreetingError kScope{GreetingError::Kind::refused, "attestation scope"};
constexpr GreetingError kKey{GreetingError::Kind::refused, "attestation key"};
constexpr GreetingError kSignature{GreetingError::Kind::refused, "attestation signature"};

}  // namespace

base::Result<std::vector<std::uint8_t>, GreetingError> attestation_signing_message(
    std::span<const std::uint8_t> peer_connection_id, std::uint64_t participant_id, GreetingRole role,
    const DtlsFingerprint& fingerprint) {
  // The size has to be checked before the copy below, which would otherwise run past its 16 bytes
  // into the participant id or beyond the array.
  if (peer_connection_id.size() != 16 || participant_id == 0) return base::make_unexpected(kScope);
  // 57 bytes are 16 of connection id, 8 of participant id, 1 of role and 32 of fingerprint.
  std::array<std::uint8_t, 57> attested{};
  std::copy(peer_connection_id.begin(), peer_connection_id.end(), attested.begin());
  // Puts the highest byte first: i = 0 shifts by 56 into attested[16], and i = 7 shifts by 0 into
  // attested[23]. An id of 0x0102 thus gives 1 at index 22 and 2 at index 23.
  for (int i = 0; i < 8; ++i) attested[16 + i] = static_cast<std::uint8_t>(participant_id >> (56 - 8 * i));
  attested[24] = static_cast<std::uint8_t>(role);
  std::copy(fingerprint.begin(), fingerprint.end(), attested.begin() + 25);
  return virtualdesktop::transport::scoped_signing_message(virtualdesktop::transport::kHelloScope, attested);
}

base::Result<void, GreetingError> verify_dtls_attestation(std::span<const std::uint8_t> public_key,
                                                          std::span<const std::uint8_t> signature,
                                                          std::span<const std::uint8_t> peer_connection_id,
                                                          std::uint64_t participant_id, GreetingRole role,
                                                          const DtlsFingerprint& fingerprint) {
  ensure_sodium();
  // The size test comes first because the point check reads a full key from a bare pointer.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || crypto_core_ed25519_is_valid_point(public_key.data()) != 1) {
    return base::make_unexpected(kKey);
  }
  if (signature.size() != crypto_sign_BYTES) return base::make_unexpected(kSignature);
  // The message is rebuilt from the values the caller expects, so a signature made for another
  // connection, participant, role or fingerprint fails as a wrong signature. Only an id of the
  // wrong size or a zero participant yields the scope error.
  auto message = attestation_signing_message(peer_connection_id, participant_id, role, fingerprint);
  if (!message) return base::make_unexpected(message.error());
  // libsodium's verification refuses small-order keys and R points and
  // non-canonical encodings.
  if (crypto_sign_verify_detached(signature.data(), message->data(), message->size(), public_key.data()) != 0) {
    return base::make_unexpected(kSignature);
  }
  return {};
}

bool verify_scoped_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                             std::string_view scope, std::span<const std::uint8_t> message) {
  ensure_sodium();
  // libsodium reads fixed lengths from these pointers, so shorter spans must not reach it.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  const auto signed_bytes = virtualdesktop::transport::scoped_signing_message(scope, message);
  return crypto_sign_verify_detached(signature.data(), signed_bytes.data(), signed_bytes.size(), public_key.data()) ==
         0;
}

Key32 sha256(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  Key32 out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

void fill_random(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SigningKey::SigningKey(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_.data(), seed.data());
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key(seed);
  // The key now holds what it needs, so the seed on the stack is wiped. sodium_memzero is used
  // because a plain memset before the end of a scope may be optimised away.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Declaring the copy constructor leaves the class without an implicit move, so returning or
// passing a key on copies it at worst. Each copy holds the secret itself and wipes it in its own
// destructor.
SigningKey::SigningKey(const SigningKey& o) : secret_(o.secret_), public_key_(o.public_key_) {}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Signature64 SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature64 out{};
  // The length output is passed as null since a detached Ed25519 signature is 64 bytes long in
  // every case.
  crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), secret_.data());
  return out;
}

base::Result<LocalAttestation, GreetingError> SigningKey::attest(std::span<const std::uint8_t> peer_connection_id,
                                                                 std::uint64_t participant_id, GreetingRole role,
                                                                 const DtlsFingerprint& fingerprint) const {
  auto message = attestation_signing_message(peer_connection_id, participant_id, role, fingerprint);
  if (!message) return base::make_unexpected(message.error());
  return LocalAttestation{public_key_, sign(*message)};
}

}  // namespace norla::testing::agent
