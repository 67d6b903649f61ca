// The service's signing-key list from its JSON answer to the keys the peer
// link verifies with. Collecting decodes every key or fails the list; what
// decodes is the one canonical spelling of its bytes. The built table holds,
// for each id, the last usable key of that id and nothing else, and no key
// of it accepts a signature of zeros.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "crypto/ed25519.h"
#include "json/codec.h"
#include "norla/v1/signing.h"
#include "virtualdesktop/peer/trust/service_keys.h"

using namespace virtualdesktop::peer;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = json::from_json<std::vector<norla::v1::SigningKey>>(text);
  if (!keys) return 0;
  const auto collected = collect_signing_keys(*keys);
  if (!collected) {
    require(collected.error().text == "a signing key is not Base64");
    bool any_bad = false;
    for (const auto& k : *keys) any_bad |= !base::decode_base64(k.public_key).has_value();
    require(any_bad);
    return 0;
  }
  require(collected->size() == keys->size());
  std::map<std::string, std::optional<crypto::Ed25519PublicKey>> usable;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const auto& decoded = (*collected)[i];
    require(decoded.key_id == (*keys)[i].key_id);
    require(base::encode_base64(decoded.public_key) == (*keys)[i].public_key);
    auto& slot = usable[decoded.key_id];
    if (crypto::ed25519_point_decodes(decoded.public_key)) {
      crypto::Ed25519PublicKey pk;
      std::copy(decoded.public_key.begin(), decoded.public_key.end(), pk.begin());
      slot = pk;
    }
  }

  const auto built = build_service_keys("issuer", *collected);
  require(built.issuer() == "issuer");
  std::size_t held = 0;
  const std::vector<std::uint8_t> zeros(crypto::kEd25519SignatureSize, 0);
  const std::string_view message = "message";
  for (const auto& [id, key] : usable) {
    const auto* found = built.find(id);
    require((found != nullptr) == key.has_value());
    if (found == nullptr) continue;
    ++held;
    require(*found == *key);
    require(!find_service_key(built, id, "scope",
                              std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                              zeros));
  }
  require(built.size() == held);
  require(built.find("no such key") == nullptr || usable.contains("no such key"));
  return 0;
}
