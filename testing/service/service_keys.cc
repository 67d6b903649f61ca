/*
 * Makes Ed25519 key pairs with libsodium and signs scoped messages with the last one made. The
 * constructor makes the first key and none is removed, so there is always a last key to sign with,
 * and ids counted from the list size do not repeat.
 */
#include "testing/service/service_keys.h"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "base/base64.h"

namespace norla_testing {

namespace {
// The zero byte marks where the scope ends: scope "ab" with message "c" and scope "a" with message
// "bc" give different bytes, as long as scopes hold no zero byte themselves.
std::vector<std::uint8_t> scoped(std::string_view scope, const base::Bytes& message) {
  std::vector<std::uint8_t> out(scope.begin(), scope.end());
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}
}  // namespace

ServiceKeys::ServiceKeys() {
  // libsodium must be initialized before keys are made; a negative result means it could not be.
  if (sodium_init() < 0) std::abort();
  rotate();
}

ServiceKeys::~ServiceKeys() {
  for (auto& k : keys_) sodium_memzero(k.secret_key.data(), k.secret_key.size());
}

void ServiceKeys::rotate() {
  Key k;
  k.id = "standin-key-" + std::to_string(keys_.size() + 1);
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  keys_.push_back(k);
  // The list holds its own copy by now, so this wipes only the local one.
  sodium_memzero(k.secret_key.data(), k.secret_key.size());
}

norla::v1::SignedMessage ServiceKeys::sign(std::string_view scope, const base::Bytes& message) const {
  const Key& k = keys_.back();
  std::vector<std::uint8_t> signed_bytes = scoped(scope, message);
  std::vector<std::uint8_t> signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(), k.secret_key.data());
  return norla::v1::SignedMessage{k.id, message, base::Bytes::from_vector(std::move(signature))};
}

std::vector<norla::v1::SigningKey> ServiceKeys::published() const {
  std::vector<norla::v1::SigningKey> out;
  for (const auto& k : keys_) out.push_back({k.id, base::encode_base64(k.public_key)});
  return out;
}

const std::string& ServiceKeys::signing_key_id() const { return keys_.back().id; }
const std::array<std::uint8_t, 32>& ServiceKeys::signing_public_key() const { return keys_.back().public_key; }

}  // namespace norla_testing
