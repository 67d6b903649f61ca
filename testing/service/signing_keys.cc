/*
 * Keeps a growing list of Ed25519 key pairs and signs with the last one, leaving key generation
 * and the layout of the signed bytes to the crypto library.
 */
#include "testing/service/signing_keys.h"

#include "base/base64.h"
#include "crypto/scoped_signing.h"

namespace norla_testing {

// The first key is made here because sign takes the last key without checking for an empty list.
SigningKeys::SigningKeys() { rotate(); }

void SigningKeys::rotate() {
  keys_.push_back(Key{"standin-key-" + std::to_string(keys_.size() + 1), crypto::Ed25519KeyPair::generate()});
}

norla::v1::SignedMessage SigningKeys::sign(std::string_view scope, const base::Bytes& message) const {
  const Key& k = keys_.back();
  auto signature = k.pair.sign(crypto::scoped_signing_message(scope, message));
  return norla::v1::SignedMessage{k.id, message, base::Bytes::copy_from(signature)};
}

std::vector<norla::v1::SigningKey> SigningKeys::published() const {
  std::vector<norla::v1::SigningKey> out;
  for (const auto& k : keys_) out.push_back({k.id, base::encode_base64(k.pair.public_key())});
  return out;
}

}  // namespace norla_testing
