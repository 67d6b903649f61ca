/*
 * Joins scope, zero byte and message in one buffer sized beforehand, then freezes it.
 */
#include "crypto/scoped_signing.h"

namespace crypto {

base::Bytes scoped_signing_message(std::string_view scope, std::span<const std::uint8_t> message) {
  base::BytesMut out(scope.size() + 1 + message.size());
  out.append(scope);
  out.push_back(0x00);
  out.append(message);
  return std::move(out).freeze();
}

}  // namespace crypto
