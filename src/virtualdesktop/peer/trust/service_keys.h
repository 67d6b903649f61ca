#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/ed25519.h"
#include "norla/v1/signing.h"

// The service's Ed25519 verifying keys, named by key id, for one issuer.
namespace virtualdesktop::peer {

// A signing key of a service answer with its public key decoded from Base64;
// its length is checked only when the keys are built.
struct DecodedSigningKey {
  std::string key_id;
  base::Bytes public_key;
  friend bool operator==(const DecodedSigningKey&, const DecodedSigningKey&) = default;
};

// Why the signing keys of a service answer cannot be used.
struct SigningKeyError {
  std::string_view text;  // "a signing key is not Base64"
  friend bool operator==(const SigningKeyError&, const SigningKeyError&) = default;
};

// Decodes each key's canonical standard Base64 in order; the first key that
// does not decode fails the whole list.
base::Result<std::vector<DecodedSigningKey>, SigningKeyError> collect_signing_keys(
    std::span<const norla::v1::SigningKey> keys);

// Read-only once built; share it freely.
class ServiceKeys {
 public:
  ServiceKeys() = default;

  const std::string& issuer() const { return issuer_; }
  // The key under this id (compared byte for byte), or null.
  const crypto::Ed25519PublicKey* find(std::string_view key_id) const;
  std::size_t size() const { return keys_.size(); }

 private:
  friend ServiceKeys build_service_keys(std::string issuer, std::span<const DecodedSigningKey> keys);

  std::string issuer_;
  std::map<std::string, crypto::Ed25519PublicKey, std::less<>> keys_;
};

// Keeps each key that is 32 bytes and decodes to a curve point, a later key
// replacing an earlier one of the same id; every other key is skipped with the
// warning "unusable service key". Never fails.
ServiceKeys build_service_keys(std::string issuer, std::span<const DecodedSigningKey> keys);

// Whether `signature` is a valid signature, by the key named `key_id`, over
// the scoped signing message of `scope` and `message`. An unknown key, a
// signature of another length and a wrong signature all give false.
bool find_service_key(const ServiceKeys& keys, std::string_view key_id, std::string_view scope,
                      std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace virtualdesktop::peer
