// Verifying a downloaded installer (one read of the file, copied into its
// sealed copy on one thread while another hashes it, then the footer and the
// signed declaration) against its floor: SHA-256 of the same bytes alone,
// already in memory. Both threads must run for the copy to hide behind the
// hash: on a machine with no core to spare the ratio rises.
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "marquen/install/testing/containers.h"
#include "marquen/install/verify.h"
#include "marquen/release/testing/signed_index.h"

namespace {

using namespace marquen::install;
namespace fs = std::filesystem;

struct Fixture {
  crypto::Ed25519KeyPair key = marquen::release::testing::test_key(7);
  std::string bytes;
  fs::path dir;
  ExpectedInstaller expected;

  Fixture() {
    const std::size_t size = bench::bench_size(100u << 20, 4u << 20);
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    bytes = testing::container("ELF", payload, write_manifest(testing::manifest_for("0.1.5", payload)), key);
    char tmpl[] = "/tmp/verify-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / kInstallerName, std::ios::binary) << bytes;
    expected = {bytes.size(), testing::sha256_hex(bytes), "0.1.5"};
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyInstaller(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<marquen::release::ReleaseKey> keys{f.key.public_key()};
  for (auto _ : state) {
    auto verified = verify_installer_file(f.dir / kInstallerName, f.expected, keys);
    if (!verified) state.SkipWithError(verified.error().c_str());
    benchmark::DoNotOptimize(verified);
    // The sealed copy is released after the hand-over, not while verifying.
    state.PauseTiming();
    verified = base::make_unexpected(std::string());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_VerifyInstaller)->Unit(benchmark::kMillisecond);

void BM_Sha256Alone(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(f.bytes.data(), f.bytes.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_VerifyInstaller", "BM_Sha256Alone");
NORLA_BENCH_MAIN();
