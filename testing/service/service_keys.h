#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "norla/v1/signing.h"

namespace norla_testing {

// The stand-in service's Ed25519 signing keys, made at run time. The newest
// key signs; every key made so far stays published, as a service that
// rotates its keys keeps the old ones listed while their signatures live.
class ServiceKeys {
 public:
  ServiceKeys();
  ~ServiceKeys();
  ServiceKeys(const ServiceKeys&) = delete;
  ServiceKeys& operator=(const ServiceKeys&) = delete;

  // Signs `message` under `scope` (a full protobuf message name) with the
  // newest key: the signature covers the scope, one zero byte and the message.
  norla::v1::SignedMessage sign(std::string_view scope, const base::Bytes& message) const;

  // Every key, oldest first, with its public key in padded standard Base64.
  std::vector<norla::v1::SigningKey> published() const;

  // Makes a new key, which signs from now on.
  void rotate();

  // The newest key's id and public key.
  const std::string& signing_key_id() const;
  const std::array<std::uint8_t, 32>& signing_public_key() const;

 private:
  struct Key {
    std::string id;
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
  };
  std::vector<Key> keys_;
};

}  // namespace norla_testing
