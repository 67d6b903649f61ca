// Opening a release index of the largest accepted size (envelope, Base64,
// signature, strict reading, the index's checks) against its floor: one
// bare Ed25519 verification of the same signed bytes plus a stock JSON
// parse of the payload.
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "bench/common/ratio_main.h"
#include "marquen/release/envelope.h"
#include "marquen/release/testing/signed_index.h"

namespace {

using namespace marquen::release;

constexpr std::size_t kLargestIndex = 262144;

struct Fixture {
  crypto::Ed25519KeyPair key = testing::test_key(7);
  std::string payload;
  std::string document;
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> signature;

  Fixture() {
    nlohmann::json index = testing::sample_index();
    const nlohmann::json release = index["releases"][0];
    // Releases are added while the signed envelope stays within the limit
    // (Base64 makes it about 4/3 of the payload).
    for (;;) {
      index["releases"].push_back(release);
      std::string next = index.dump();
      if (testing::sign_envelope(next, key).size() > kLargestIndex) break;
      payload = std::move(next);
    }
    document = testing::sign_envelope(payload, key);
    document.resize(kLargestIndex, ' ');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    message = signed_bytes(kIndexPayloadType, std::span(bytes, payload.size()));
    const auto sig = key.sign(message);
    signature.assign(sig.begin(), sig.end());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_OpenIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<ReleaseKey> keys{f.key.public_key()};
  for (auto _ : state) {
    auto index = open_index(f.document, keys, kDesktopProduct, 1800000000);
    if (!index) state.SkipWithError(index.error().text.c_str());
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_OpenIndex);

void BM_BareVerifyPlusParse(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    int r = crypto_sign_verify_detached(f.signature.data(), f.message.data(), f.message.size(),
                                        f.key.public_key().data());
    if (r != 0) state.SkipWithError("refused");
    auto parsed = nlohmann::json::parse(f.payload);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_BareVerifyPlusParse);

}  // namespace

NORLA_BENCH_RATIO("BM_OpenIndex", "BM_BareVerifyPlusParse");
NORLA_BENCH_MAIN();
