/*
 * Hashes the whole span in one OpenSSL call and returns the digest by value.
 */
#include "virtualdesktop/peer/trust/sha256.h"

#include <openssl/sha.h>

namespace virtualdesktop::peer {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

}  // namespace virtualdesktop::peer
