/*
 * Signs a peer connection's identity and DTLS-style fingerprint bytes with an Ed25519 key held as
 * a 32-byte seed. The constructor derives the public key from the seed, and each attestation
 * derives the secret key again, signs and wipes it. Only the seed and public key stay in the
 * object between calls.
 */
#include "virtualdesktop/transport/attester.h"

#include <sodium.h>

namespace virtualdesktop::transport {

namespace {
void ensure_sodium() {
  // The static runs sodium_init once, even with concurrent callers; it returns 1 if the library
  // was already initialised, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium cannot start");
}
}  // namespace

std::vector<std::uint8_t> scoped_signing_message(std::string_view scope, std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  out.reserve(scope.size() + 1 + message.size());
  out.insert(out.end(), scope.begin(), scope.end());
  // The zero byte marks where the scope ends, so "ab" + "c" and "a" + "bc" give different
  // messages, provided scopes contain no zero byte.
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::shared_ptr<Attester> Attester::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  auto attester = std::make_shared<Attester>(PassKey{}, std::span<const std::uint8_t, 32>(seed));
  sodium_memzero(seed.data(), seed.size());
  return attester;
}

Attester::Attester(PassKey, std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  std::copy(seed.begin(), seed.end(), seed_.begin());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(public_key_.data(), secret.data(), seed_.data());
  sodium_memzero(secret.data(), secret.size());
}

Attester::~Attester() { sodium_memzero(seed_.data(), seed_.size()); }

base::Task<base::Result<Attestation, TransportError>> Attester::attest(
    std::span<const std::uint8_t, 16> peer_connection_id, std::uint64_t participant_id, std::uint8_t role,
    std::span<const std::uint8_t, 32> fingerprint) const {
  if (participant_id == 0) co_return base::make_unexpected(TransportError::not_authorized("attestation scope"));
  // 57 = 16 id bytes + 8 participant bytes + 1 role byte + 32 fingerprint bytes. A verifier must
  // rebuild this exact layout.
  std::array<std::uint8_t, 57> attested;
  std::copy(peer_connection_id.begin(), peer_connection_id.end(), attested.begin());
  // Big-endian: i = 0 shifts by 56 and stores the top byte first.
  for (int i = 0; i < 8; ++i) attested[16 + i] = static_cast<std::uint8_t>(participant_id >> (56 - 8 * i));
  attested[24] = role;
  std::copy(fingerprint.begin(), fingerprint.end(), attested.begin() + 25);
  const auto message = scoped_signing_message(kHelloScope, attested);

  Attestation out;
  out.public_key = public_key_;
  std::array<std::uint8_t, 32> seed = seed_;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  // The derivation is deterministic, so pk equals public_key_ and is not needed further.
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  crypto_sign_detached(out.signature.data(), nullptr, message.data(), message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(seed.data(), seed.size());
  co_return out;
}

}  // namespace virtualdesktop::transport
