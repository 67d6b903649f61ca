/*
 * Turns a signed document into a release index that later code can rely on. Opening an envelope
 * checks its type, decodes the payload and looks for one valid signature by a known key; only then
 * is the payload read as an index and checked for product, expiry and versions. The first failing
 * step decides the error text. Nothing is kept between calls.
 */
#include "marquen/release/envelope.h"

#include <algorithm>

#include "base/base64.h"
#include "marquen/release/version.h"
#include "json/reader.h"

namespace marquen::release {

namespace {

ReleaseError error(std::string text) { return ReleaseError{std::move(text)}; }

// Unlike std::isspace this does not depend on the locale, and it is defined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

base::Result<ReleaseKey, ReleaseError> load_release_key(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto bytes = base::decode_base64(text);
  if (!bytes) return base::make_unexpected(error("the release key is not Base64: " + bytes.error().message));
  // The copy below writes into a key of fixed size, so the length must be settled first.
  if (bytes->size() != crypto::kEd25519PublicKeySize) {
    return base::make_unexpected(error("the release key is " + std::to_string(bytes->size()) + " bytes long, not 32"));
  }
  if (!crypto::ed25519_point_decodes(bytes->span())) {
    return base::make_unexpected(error("the release key is not an Ed25519 public key"));
  }
  ReleaseKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Both lengths precede their texts, so no bytes can move between type and payload without changing
// the result. Type "t/x" with payload "hi" gives "DSSEv1 3 t/x 2 hi".
std::vector<std::uint8_t> signed_bytes(std::string_view payload_type, std::span<const std::uint8_t> payload) {
  std::string head = "DSSEv1 " + std::to_string(payload_type.size()) + " " + std::string(payload_type) + " " +
                     std::to_string(payload.size()) + " ";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

base::Result<base::Bytes, ReleaseError> open_envelope(std::string_view document, const std::vector<ReleaseKey>& keys,
                                                      std::string_view payload_type) {
  // An empty key list is reported even when the document is unreadable.
  if (keys.empty()) return base::make_unexpected(error("no release key is known"));
  auto envelope = read_envelope(document);
  if (!envelope) return base::make_unexpected(error("not an envelope: " + envelope.error()));
  if (envelope->payload_type != payload_type) {
    // Not yet verified: cut, so that a huge type makes no huge text.
    return base::make_unexpected(
        error("the envelope is of type " + json::detail::cut_for_message(envelope->payload_type)));
  }
  auto payload = base::decode_base64(envelope->payload);
  if (!payload) return base::make_unexpected(error("the envelope's payload is not Base64"));
  // The signature covers the decoded payload, not its Base64 text.
  const std::vector<std::uint8_t> message = signed_bytes(payload_type, payload->span());
  for (const EnvelopeSignature& s : envelope->signatures) {
    auto sig = base::decode_base64(s.sig);
    // An unusable signature is skipped instead of failing the envelope, so a good one may follow
    // it.
    if (!sig || sig->size() != crypto::kEd25519SignatureSize) continue;
    for (const ReleaseKey& key : keys) {
      // One match of any signature with any key is enough. The payload leaves this function only
      // here.
      if (crypto::ed25519_verify(key, message, sig->span())) return std::move(*payload);
    }
  }
  return base::make_unexpected(error("no release key signed the envelope"));
}

base::Result<Index, ReleaseError> open_index(std::string_view document, const std::vector<ReleaseKey>& keys,
                                             std::string_view product, std::uint64_t now_seconds) {
  // The payload is read as JSON only after its signature has verified, and an envelope signed for
  // another purpose stops at its type.
  auto payload = open_envelope(document, keys, kIndexPayloadType);
  if (!payload) return base::make_unexpected(std::move(payload.error()));
  auto index = read_index(payload->as_string_view());
  if (!index) return base::make_unexpected(error(std::move(index.error())));
  if (index->product != product) {
    return base::make_unexpected(error("the index is of " + index->product + ", not " + std::string(product)));
  }
  // The expiry second itself is refused: with `expires_at` 2000000000, 1999999999 is the last
  // second accepted.
  if (now_seconds >= index->expires_at) {
    return base::make_unexpected(error("the index expired at " + std::to_string(index->expires_at)));
  }
  // One unreadable version refuses the whole index, and `choose_update` builds on that.
  // `minimum_version` and `updates_from` are not examined, because there an unreadable text merely
  // sets no limit.
  for (const auto& [name, channel] : index->channels) {
    if (!ReleaseVersion::parse(channel.version)) {
      return base::make_unexpected(error("the index names version " + channel.version));
    }
  }
  for (const Release& release : index->releases) {
    if (!ReleaseVersion::parse(release.version)) {
      return base::make_unexpected(error("the index names version " + release.version));
    }
  }
  return std::move(*index);
}

}  // namespace marquen::release
