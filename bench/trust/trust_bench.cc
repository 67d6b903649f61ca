// The checks of a peer authorization and of a session authorization against
// the bare strict Ed25519 verification of the same signed bytes: what the
// decoding and the field checks add to the signature work.
#include <sodium.h>

#include <memory>

#include "base/testing/manual_clock.h"
#include "bench/common/ratio_main.h"
#include "crypto/ed25519.h"
#include "crypto/scoped_signing.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"

namespace {

using namespace virtualdesktop::peer;

// The messages' timestamps and the time handed to the checks are all derived from this constant,
// so the outcome does not depend on the machine's clock.
constexpr std::int64_t kNowSeconds = 1'800'000'000;
// The same instant in WallTime's own units: seconds scaled to ticks, then shifted by the tick
// value of the Unix epoch.
const WallTime kNow{kNowSeconds * WallTime::kTicksPerSecond + WallTime::kUnixEpoch};

base::Bytes filled(std::size_t n, std::uint8_t b) { return base::Bytes::copy_from(std::vector<std::uint8_t>(n, b)); }

// One key pair signs both messages, and its public half is what the trusted key set is built from.
// The member initializers run before the constructor body, so key, pc and digest are ready when
// the body uses them.
struct Fixture {
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  std::shared_ptr<ServiceKeysSlot> slot;
  std::unique_ptr<ServiceTrust> trust;
  std::array<std::uint8_t, 16> pc{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<std::uint8_t, 32> digest{9};
  tv1::SignedPeerAuthorization peer;
  norla::v1::SignedMessage session;

  Fixture() {
    // The id "k1" appears again in both signed messages below; it ties each of them to this key,
    // so the three must stay equal.
    const DecodedSigningKey k{"k1", base::Bytes::copy_from(key.public_key())};
    slot = std::make_shared<ServiceKeysSlot>(build_service_keys("https://id.example", std::span(&k, 1)));
    trust = std::make_unique<ServiceTrust>(
        "https://id.example", slot, std::make_shared<ServiceClock>(std::make_shared<base::testing::ManualClock>()));

    tv1::PeerAuthorization a;
    a.issuer = "https://id.example";
    a.machine_id = "7d1f0c8e-3a55-4c1e-9a51-4f0c2f7e9b10";
    a.session_id = "2b9e6a40-58a1-4f6e-b1a4-0e5f8c3d2a71";
    a.participant_id = 7;
    a.peer_connection_id = base::Bytes::copy_from(pc);
    a.participant_fingerprint_sha256 = filled(32, 0xa1);
    a.agent_fingerprint_sha256 = filled(32, 0xa2);
    a.participant_authorization_sha256 = base::Bytes::copy_from(digest);
    // The times surround kNow: issued one second before it, with the lease ending 20 seconds
    // after. As the benchmarks pass a constant kNow, a long run does not move towards the end of
    // the lease.
    a.issued_at = {{kNowSeconds - 1, 0}};
    a.expires_at = {{kNowSeconds + 3600, 0}};
    a.lease_expires_at = {{kNowSeconds + 20, 0}};
    // The signature covers exactly these encoded bytes, and the same bytes are stored beside it. A
    // field of a changed after this line would not reach the signed message.
    const base::Bytes pa = a.encode();
    peer = {"k1", pa, sign(kPeerAuthorizationScope, pa)};

    cv1::Authorization s;
    s.issuer = "https://id.example";
    s.machine_id = a.machine_id;
    s.session_id = a.session_id;
    s.participant_id = 7;
    s.user_id = "user-1";
    s.display_name = "Someone";
    s.client_name = "marquen-norla-desktop";
    s.participant_public_key = filled(32, 0x55);
    s.issued_at = {{kNowSeconds - 1, 0}};
    s.expires_at = {{kNowSeconds + 600, 0}};
    const base::Bytes sa = s.encode();
    session = {"k1", sa, sign(kAuthorizationScope, sa)};
  }
  // Signs the bytes combined with their scope, not the bytes alone. bare_verify must build its
  // message with the same scope, or the signature will not match.
  base::Bytes sign(std::string_view scope, const base::Bytes& bytes) const {
    return base::Bytes::copy_from(key.sign(crypto::scoped_signing_message(scope, bytes)));
  }
};

// Built on the first call and then shared read-only. Each benchmark reaches it before its loop, so
// key generation, encoding and signing stay out of the measured time.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyPeerAuthorization(benchmark::State& state) {
  const Fixture& f = fixture();
  // These values repeat what the Fixture constructor signed, including participant 7; change them
  // in both places together.
  const PeerAuthorizationScope scope{"7d1f0c8e-3a55-4c1e-9a51-4f0c2f7e9b10",
                                     "2b9e6a40-58a1-4f6e-b1a4-0e5f8c3d2a71", f.pc, 7, f.digest};
  const auto mono = base::Clock::time_point(std::chrono::hours(1));
  for (auto _ : state) {
    auto r = verify_peer_authorization(f.peer, *f.trust, scope, kNow, mono);
    // A refused message would not stand for the cost of a full successful check, so it is reported
    // as an error.
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyPeerAuthorization);

void BM_VerifyAuthorization(benchmark::State& state) {
  const Fixture& f = fixture();
  // The key set is fetched once, so the loop measures the check against given keys and not the
  // lookup in the slot.
  const auto keys = f.slot->current();
  const ExpectedAuthorization expected{7, "7d1f0c8e-3a55-4c1e-9a51-4f0c2f7e9b10",
                                       "2b9e6a40-58a1-4f6e-b1a4-0e5f8c3d2a71"};
  for (auto _ : state) {
    auto r = verify_authorization(f.session, *keys, expected, kNow);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyAuthorization);

// The baselines: libsodium alone over bytes scoped once, outside the loop.
void bare_verify(benchmark::State& state, std::string_view scope, const base::Bytes& bytes,
                 const base::Bytes& signature) {
  const Fixture& f = fixture();
  const base::Bytes message = crypto::scoped_signing_message(scope, bytes);
  for (auto _ : state) {
    // libsodium returns 0 for a valid signature and -1 otherwise, hence the test against zero.
    int r = crypto_sign_verify_detached(signature.data(), message.data(), message.size(), f.key.public_key().data());
    if (r != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}

void BM_BareVerifyPeerAuthorizationBytes(benchmark::State& state) {
  bare_verify(state, kPeerAuthorizationScope, fixture().peer.authorization, fixture().peer.signature);
}
BENCHMARK(BM_BareVerifyPeerAuthorizationBytes);

void BM_BareVerifyAuthorizationBytes(benchmark::State& state) {
  bare_verify(state, kAuthorizationScope, fixture().session.message, fixture().session.signature);
}
BENCHMARK(BM_BareVerifyAuthorizationBytes);

}  // namespace

// Each check is paired with the bare verification of the same payload and signature. The strings
// repeat the names of the benchmark functions, so renaming a function means changing them too.
NORLA_BENCH_RATIO("BM_VerifyPeerAuthorization", "BM_BareVerifyPeerAuthorizationBytes");
NORLA_BENCH_RATIO("BM_VerifyAuthorization", "BM_BareVerifyAuthorizationBytes");
NORLA_BENCH_MAIN();
