#pragma once

#include <array>
#include <cstdint>
#include <span>

// Ed25519 (RFC 8032, the plain variant with SHA-512) over libsodium, the one
// place where the program signs and verifies. Verification is strict: a
// public key or an R of small order, a non-canonical S and a non-canonical
// key encoding are refused, so a signature has one valid form and a key that
// any signature would match is never accepted.
namespace crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// A signing key. Its secret bytes live only inside this object and are wiped
// when it goes (a moved-from key pair is wiped at once and cannot sign).
class Ed25519KeyPair {
 public:
  // A key from 32 fresh random bytes.
  static Ed25519KeyPair generate();
  // The key that RFC 8032 derives from these 32 secret bytes.
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed);

  Ed25519KeyPair(Ed25519KeyPair&& other) noexcept;
  Ed25519KeyPair& operator=(Ed25519KeyPair&& other) noexcept;
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;
  ~Ed25519KeyPair();

  const Ed25519PublicKey& public_key() const { return public_key_; }

  // Deterministic: the same message always gives the same signature.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519KeyPair() = default;
  void wipe() noexcept;

  // libsodium's layout: the seed followed by the public key.
  std::array<std::uint8_t, 64> secret_{};
  Ed25519PublicKey public_key_{};
};

// Whether `public_key` is 32 bytes that decode to a point of the curve
// (canonical y, a square root for x, no negative zero). Small-order points
// decode; `ed25519_verify` refuses them.
bool ed25519_point_decodes(std::span<const std::uint8_t> public_key);

// Strict verification. Keys and signatures of another length are refused.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace crypto
