#include "virtualdesktop/filetransfer/sha256_stream.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/blocking.h"

namespace virtualdesktop::filetransfer {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = 1;
  for (auto& v : b) {
    x = x * 1103515245 + 12345;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

Sha256Digest sha(std::span<const std::uint8_t> b) {
  Sha256Digest d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// Pieces of every size the verifier hands over, past the bound of bytes
// ahead several times over, copied and shared in turn.
Sha256Digest through(Sha256Lane& lane, const base::Bytes& all) {
  const std::size_t sizes[] = {1, 100, 65536, 262144, Sha256Lane::kAheadBytes + 1, 0, 3, 262144};
  std::size_t at = 0;
  for (std::size_t i = 0; at < all.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], all.size() - at);
    if (i % 2 == 0) {
      lane.update(all.span().subspan(at, n));
    } else {
      lane.update(all.slice(at, n));
    }
    at += n;
  }
  return lane.finish();
}

// In order whoever hashes: the caller alone, a pool's job beside it, or the
// caller in turn while the pool's only thread is held by other work. There
// the caller never waits for the pool: finish() gives the digest while that
// thread is still held.
TEST(Sha256Lane, DigestOfEveryByteInOrderWhoeverHashes) {
  const auto owner = std::make_shared<const std::vector<std::uint8_t>>(bytes_of(6 * Sha256Lane::kAheadBytes + 12345));
  const Sha256Digest want = sha(*owner);
  const auto all = base::Bytes::from_shared(owner, owner->data(), owner->size());

  Sha256Lane alone;
  EXPECT_EQ(through(alone, all), want);

  base::BlockingPool pool(1, 10s, "lane-test");
  for (int i = 0; i < 3; ++i) {
    Sha256Lane beside(&pool);
    EXPECT_EQ(through(beside, all), want);
  }

  std::promise<void> release;
  std::promise<void> held;
  pool.submit([&release, &held] {
    held.set_value();
    release.get_future().wait_for(20s);
  });
  held.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  Sha256Lane stalled(&pool);
  EXPECT_EQ(through(stalled, all), want);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  release.set_value();
  // Hashed shares are let go: a lane holds no received part after its digest.
  EXPECT_EQ(owner.use_count(), 2);  // `owner` and `all`
}

// A lane dropped with copies waiting and its job not started: the job
// runs later on what it shares with no lane (the sanitizers watch it).
TEST(Sha256Lane, DroppedBeforeItsJobRuns) {
  base::BlockingPool pool(1, 10s, "lane-test");
  std::promise<void> release;
  std::promise<void> held;
  pool.submit([&release, &held] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  {
    Sha256Lane lane(&pool);
    const auto some = bytes_of(Sha256Lane::kAheadBytes / 2);
    lane.update(some);
    lane.update(some);
  }
  release.set_value();
  pool.shutdown();
}

}  // namespace
}  // namespace virtualdesktop::filetransfer
