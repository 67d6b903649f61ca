#include "crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace crypto {

namespace {

// sodium_init picks the implementations and seeds the random source; it is
// safe to call more than once and from several threads. It fails only when the
// system offers no randomness, and nothing can be signed safely then.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// The field prime 2^255 - 19 and p - 1, little-endian with the sign bit
// cleared: the y values at or above p are non-canonical encodings, and y = 1
// and y = p - 1 are the only ones with x = 0.
constexpr std::array<std::uint8_t, 32> kPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Compares little-endian numbers of 32 bytes.
bool less_than(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// The generator, for crypto_core_ed25519_add, which decodes both operands.
constexpr std::array<std::uint8_t, 32> kBasePoint = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

}  // namespace

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensure_sodium();
  std::array<std::uint8_t, kEd25519SeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  Ed25519KeyPair key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  ensure_sodium();
  Ed25519KeyPair key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&& other) noexcept
    : secret_(other.secret_), public_key_(other.public_key_) {
  other.wipe();
}

Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

Ed25519KeyPair::~Ed25519KeyPair() { wipe(); }

void Ed25519KeyPair::wipe() noexcept {
  sodium_memzero(secret_.data(), secret_.size());
  public_key_.fill(0);
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

bool ed25519_point_decodes(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kEd25519PublicKeySize) return false;
  ensure_sodium();
  std::array<std::uint8_t, 32> y;
  std::copy(public_key.begin(), public_key.end(), y.begin());
  const bool negative_x = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  if (!less_than(y, kPrime)) return false;
  // x = 0 has no negative form (RFC 8032 5.1.3), and libsodium's decoder
  // would accept one.
  std::array<std::uint8_t, 32> one{1};
  std::array<std::uint8_t, 32> minus_one = kPrime;
  minus_one[0] -= 1;
  if (negative_x && (y == one || y == minus_one)) return false;
  // Addition decodes both operands and fails when x has no square root.
  std::array<std::uint8_t, 32> sum;
  return crypto_core_ed25519_add(sum.data(), public_key.data(), kBasePoint.data()) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  ensure_sodium();
  // libsodium (built without ED25519_COMPAT, as Debian's is) refuses a
  // non-canonical S, an R or key of small order and a non-canonical key, and
  // compares the recomputed R byte for byte.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace crypto
