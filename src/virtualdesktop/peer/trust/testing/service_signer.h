/*
 * Plays the service in tests: it signs messages under a scope and hands out the matching public
 * key, alone or as a built key set.
 */
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/scoped_signing.h"
#include "virtualdesktop/peer/trust/service_keys.h"

// Test support: the service's side of the signatures.
namespace virtualdesktop::peer::testing {

// One service signing key under an id.
struct ServiceSigner {
  std::string key_id = "k1";
  // Each signer generates its own pair, so two default signers share the id "k1" but not the key.
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();

  base::Bytes sign(std::string_view scope, std::span<const std::uint8_t> message) const {
    const auto signature = key.sign(crypto::scoped_signing_message(scope, message));
    return base::Bytes::copy_from(signature);
  }
  DecodedSigningKey signing_key() const { return {key_id, base::Bytes::copy_from(key.public_key())}; }
  // Goes through build_service_keys, so tests use a set made the ordinary way.
  ServiceKeys keys(std::string issuer) const {
    const DecodedSigningKey k = signing_key();
    return build_service_keys(std::move(issuer), std::span(&k, 1));
  }
};

}  // namespace virtualdesktop::peer::testing
