// Runs both authorization checks past their signatures: every input is
// signed as the service would sign it, so the decoding and every field check
// see arbitrary bytes. Half the inputs follow a valid authorization's
// encoding, so that their fields merge over valid ones and reach the later
// checks. A verified result must keep the promises its callers rely on.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/testing/manual_clock.h"
#include "crypto/ed25519.h"
#include "crypto/scoped_signing.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"

namespace {

using namespace virtualdesktop::peer;

struct Fixture {
  // A fixed seed keeps the key the same in every run, so an input that traps once can be replayed
  // with the same signatures.
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::from_seed(std::array<std::uint8_t, 32>{7});
  std::shared_ptr<ServiceKeysSlot> slot;
  std::unique_ptr<ServiceTrust> trust;
  Fixture() {
    const DecodedSigningKey k{"k", base::Bytes::copy_from(key.public_key())};
    slot = std::make_shared<ServiceKeysSlot>(build_service_keys("i", std::span(&k, 1)));
    trust = std::make_unique<ServiceTrust>(
        "i", slot, std::make_shared<ServiceClock>(std::make_shared<base::testing::ManualClock>()));
  }
  base::Bytes sign(std::string_view scope, const base::Bytes& bytes) const {
    return base::Bytes::copy_from(key.sign(crypto::scoped_signing_message(scope, bytes)));
  }
};

// The times in both valid encodings lie around this moment: issued at 999 s, expiring at 1060 s,
// with the peer lease ending at 1020 s.
constexpr std::int64_t kNowSeconds = 1'000;
constexpr WallTime kNow{WallTime::kUnixEpoch + kNowSeconds * WallTime::kTicksPerSecond};

// The participant id 1, the 16 zero bytes and the 32 zero digest bytes must match the scope built
// in the fuzz entry, or merged inputs would stop at those comparisons.
base::Bytes valid_peer_authorization() {
  tv1::PeerAuthorization a;
  a.issuer = "i";
  a.participant_id = 1;
  a.peer_connection_id = base::Bytes::copy_from(std::vector<std::uint8_t>(16, 0));
  a.participant_fingerprint_sha256 = base::Bytes::copy_from(std::vector<std::uint8_t>(32, 1));
  a.agent_fingerprint_sha256 = base::Bytes::copy_from(std::vector<std::uint8_t>(32, 2));
  a.participant_authorization_sha256 = base::Bytes::copy_from(std::vector<std::uint8_t>(32, 0));
  a.issued_at = {{kNowSeconds - 1, 0}};
  a.expires_at = {{kNowSeconds + 60, 0}};
  a.lease_expires_at = {{kNowSeconds + 20, 0}};
  return a.encode();
}

base::Bytes valid_authorization() {
  cv1::Authorization a;
  a.issuer = "i";
  a.participant_id = 1;
  a.participant_public_key = base::Bytes::copy_from(std::vector<std::uint8_t>(32, 3));
  a.issued_at = {{kNowSeconds - 1, 0}};
  a.expires_at = {{kNowSeconds + 60, 0}};
  return a.encode();
}

// Protobuf merges messages whose encodings are joined: a scalar field present in the tail
// overrides the one in the head, and a field missing from the tail keeps its valid value.
base::Bytes join(const base::Bytes& head, std::span<const std::uint8_t> tail) {
  base::BytesMut out(head.size() + tail.size());
  out.append(head);
  out.append(tail);
  return std::move(out).freeze();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and then reused, as the key and the prefixes do not depend on the
  // input.
  static const Fixture f;
  static const base::Bytes peer_prefix = valid_peer_authorization();
  static const base::Bytes session_prefix = valid_authorization();
  // The first byte selects the path, so an empty input has nothing to run.
  if (size == 0) return 0;
  // Bit 0 picks the check and bit 1 puts the valid prefix in front. For example, 0x03 runs the
  // peer check on a merged encoding, and 0x00 the other check on the raw tail.
  const bool peer = data[0] & 1;
  const bool merged = data[0] & 2;
  const auto tail = std::span(data + 1, size - 1);
  const base::Bytes bytes = merged ? join(peer ? peer_prefix : session_prefix, tail) : base::Bytes::copy_from(tail);
  if (peer) {
    const std::array<std::uint8_t, 16> pc{};
    const std::array<std::uint8_t, 32> digest{};
    const PeerAuthorizationScope scope{"", "", pc, 1, digest};
    const tv1::SignedPeerAuthorization s{"k", bytes, f.sign(kPeerAuthorizationScope, bytes)};
    const auto monotonic_now = base::Clock::time_point(std::chrono::hours(1));
    auto r = verify_peer_authorization(s, *f.trust, scope, kNow, monotonic_now);
    // Refusing an input is a normal outcome; only an accepted one is examined. Its lease must end
    // after now, at most 35 seconds ahead, and not outlive the authorization. The trap stops the
    // process, so the fuzzer keeps the input.
    if (r && (r->lease_deadline <= monotonic_now || r->lease_deadline > monotonic_now + std::chrono::seconds(35) ||
              r->lease_expires_at > r->expires_at)) {
      __builtin_trap();
    }
  } else {
    // This check takes the key set itself rather than the trust object, so the set is fetched from
    // the slot and held until the check is done.
    const norla::v1::SignedMessage s{"k", bytes, f.sign(kAuthorizationScope, bytes)};
    auto keys = f.slot->current();
    auto r = verify_authorization(s, *keys, ExpectedAuthorization{std::nullopt, "", ""}, kNow);
    // A participant id that is absent from the encoding reads as 0, so an accepted result with 0
    // would mean a missing id got through.
    if (r && (r->authorization.participant_public_key.size() != 32 || !(r->issued_at < r->expires_at) ||
              r->authorization.participant_id == 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
