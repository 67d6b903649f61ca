// Runs both authorization checks past their signatures: every input is
// signed as the service would sign it, so the decoding and every field check
// see arbitrary bytes. A verified result must keep the promises its callers
// rely on.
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

// A fixed "now" near the values a fuzzer finds easily: a small count.
constexpr WallTime kNow{WallTime::kUnixEpoch + 1'000 * WallTime::kTicksPerSecond};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const base::Bytes bytes = base::Bytes::copy_from(std::span(data + 1, size - 1));
  if (data[0] & 1) {
    const std::array<std::uint8_t, 16> pc{};
    const std::array<std::uint8_t, 32> digest{};
    const PeerAuthorizationScope scope{"", "", pc, 1, digest};
    const tv1::SignedPeerAuthorization s{"k", bytes, f.sign(kPeerAuthorizationScope, bytes)};
    const auto monotonic_now = base::Clock::time_point(std::chrono::hours(1));
    auto r = verify_peer_authorization(s, *f.trust, scope, kNow, monotonic_now);
    if (r && (r->lease_deadline <= monotonic_now || r->lease_deadline > monotonic_now + std::chrono::seconds(35) ||
              r->lease_expires_at > r->expires_at)) {
      __builtin_trap();
    }
  } else {
    const norla::v1::SignedMessage s{"k", bytes, f.sign(kAuthorizationScope, bytes)};
    auto keys = f.slot->current();
    auto r = verify_authorization(s, *keys, ExpectedAuthorization{std::nullopt, "", ""}, kNow);
    if (r && (r->authorization.participant_public_key.size() != 32 || !(r->issued_at < r->expires_at) ||
              r->authorization.participant_id == 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
