/*
 * Turns the signing keys of a service answer into a lookup table and checks signatures against it.
 * Decoding comes first and is all or nothing; building the table then drops unusable keys one by
 * one. A signature check finds its key by id and verifies over the scoped message, not the bare
 * one.
 */
#include "virtualdesktop/peer/trust/service_keys.h"

#include <algorithm>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/scoped_signing.h"

namespace virtualdesktop::peer {

namespace {
constexpr std::string_view kLogTarget = "virtualdesktop_control::keys";
}  // namespace

base::Result<std::vector<DecodedSigningKey>, SigningKeyError> collect_signing_keys(
    std::span<const norla::v1::SigningKey> keys) {
  std::vector<DecodedSigningKey> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto bytes = base::decode_base64(key.public_key);
    if (!bytes) return base::make_unexpected(SigningKeyError{"a signing key is not Base64"});
    out.push_back({key.key_id, std::move(*bytes)});
  }
  return out;
}

const crypto::Ed25519PublicKey* ServiceKeys::find(std::string_view key_id) const {
  auto it = keys_.find(key_id);
  return it == keys_.end() ? nullptr : &it->second;
}

ServiceKeys build_service_keys(std::string issuer, std::span<const DecodedSigningKey> keys) {
  ServiceKeys out;
  out.issuer_ = std::move(issuer);
  for (const auto& key : keys) {
    // A key skipped here leaves an earlier usable key of the same id in place, because the insert
    // below is not reached.
    if (!crypto::ed25519_point_decodes(key.public_key)) {
      base::log::warn(kLogTarget, "unusable service key", {{"key_id", key.key_id}});
      continue;
    }
    crypto::Ed25519PublicKey pk;
    // The copy writes as many bytes as the decoded key holds into a fixed-size array, so it must
    // stay behind the check above.
    std::copy(key.public_key.begin(), key.public_key.end(), pk.begin());
    out.keys_.insert_or_assign(key.key_id, pk);
  }
  return out;
}

bool find_service_key(const ServiceKeys& keys, std::string_view key_id, std::string_view scope,
                      std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  const crypto::Ed25519PublicKey* key = keys.find(key_id);
  if (key == nullptr || signature.size() != crypto::kEd25519SignatureSize) return false;
  return crypto::ed25519_verify(*key, crypto::scoped_signing_message(scope, message), signature);
}

}  // namespace virtualdesktop::peer
