#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "norla/v1/signing.h"

namespace norla_testing {

// The stand-in service's Ed25519 signing keys, made at run time. The newest
// key signs; every key made so far stays published, as a service that
// rotates its keys keeps the old ones listed while their signatures live.
class SigningKeys {
 public:
  SigningKeys();

  // Signs `message` under `scope` (a full protobuf message name) with the
  // newest key, over the scoped signing message every service signature covers.
  norla::v1::SignedMessage sign(std::string_view scope, const base::Bytes& message) const;

  // Every key, oldest first, with its public key in padded standard Base64.
  std::vector<norla::v1::SigningKey> published() const;

  // Makes a new key, which signs from now on.
  void rotate();

 private:
  struct Key {
    std::string id;
    crypto::Ed25519KeyPair pair;
  };
  std::vector<Key> keys_;
};

}  // namespace norla_testing
