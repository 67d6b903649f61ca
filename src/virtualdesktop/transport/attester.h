#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "virtualdesktop/transport/errors.h"

namespace virtualdesktop::transport {

// The bytes every signature of the peer link covers: the scope text, one
// zero byte, then the message.
std::vector<std::uint8_t> scoped_signing_message(std::string_view scope, std::span<const std::uint8_t> message);

inline constexpr std::string_view kHelloScope = "marquen.norla.transport.v1.Hello";

struct Attestation {
  std::array<std::uint8_t, 32> public_key;
  std::array<std::uint8_t, 64> signature;
};

// Signs the DTLS attestations of one join with the participant's Ed25519
// key, made fresh for every join. The secret bytes are wiped when the
// attester goes, and each signature works on a copy wiped right after.
class Attester {
  struct PassKey {};

 public:
  // A new key from 32 fresh random bytes.
  static std::shared_ptr<Attester> generate();
  Attester(PassKey, std::span<const std::uint8_t, 32> seed);
  ~Attester();
  Attester(const Attester&) = delete;
  Attester& operator=(const Attester&) = delete;

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // Signs the 57-byte attestation (peer connection id, participant id in
  // big-endian, role, local DTLS fingerprint) under the Hello scope. A
  // participant id of 0 is refused: not authorized, "attestation scope".
  base::Task<base::Result<Attestation, TransportError>> attest(std::span<const std::uint8_t, 16> peer_connection_id,
                                                               std::uint64_t participant_id, std::uint8_t role,
                                                               std::span<const std::uint8_t, 32> fingerprint) const;

 private:
  std::array<std::uint8_t, 32> seed_;
  std::array<std::uint8_t, 32> public_key_;
};

}  // namespace virtualdesktop::transport
