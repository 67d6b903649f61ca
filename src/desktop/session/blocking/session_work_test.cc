/*
 * Stores data and reads it back through the blocking pool, then checks that a work item reports
 * its result while the queue is open and still completes once it is closed.
 */
#include "desktop/session/blocking/session_work.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/testing/test_runtime.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The cast keeps the low byte: index 8 gives 255 and index 9 gives 286, stored as 30.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

TEST(SessionWork, StoredDataReadsBackInChunks) {
  TestRuntime rt;
  // Two full chunks and a short one of 100 bytes, so both the chunk limit and the remainder are
  // exercised.
  const auto data = pattern(2 * kWorkChunk + 100);
  auto stored = rt.run(store_received_data(base::Bytes::copy_from(data)), TestRuntime::Time::frozen);
  ASSERT_TRUE(stored && *stored) << (*stored).error();
  EXPECT_EQ((*stored)->length, data.size());
  std::array<std::uint8_t, 32> digest;
  SHA256(data.data(), data.size(), digest.data());
  EXPECT_EQ((*stored)->sha256, digest);

  auto shared = std::make_shared<const StoredData>(std::move(**stored));
  std::vector<std::uint8_t> back;
  // Advances by what each read returned; the empty chunk at the exact end stops the loop.
  for (std::uint64_t at = 0;;) {
    auto chunk = rt.run(read_local_chunk(shared, at), TestRuntime::Time::frozen);
    ASSERT_TRUE(chunk && *chunk) << (*chunk).error();
    if ((*chunk)->empty()) break;
    EXPECT_LE((*chunk)->size(), kWorkChunk);
    back.insert(back.end(), (*chunk)->begin(), (*chunk)->end());
    at += (*chunk)->size();
  }
  EXPECT_EQ(back, data);
  // One byte past the end must fail, where the end itself gave an empty chunk.
  auto beyond = rt.run(read_local_chunk(shared, data.size() + 1), TestRuntime::Time::frozen);
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(*beyond);
}

TEST(SessionWork, AResultForAGoneSessionIsDropped) {
  TestRuntime rt;
  auto [tx, rx] = base::unbounded<int>();
  // The sender is passed by copy, so `tx` can be used again below.
  rt.run(run_reporting_work_item(tx, [] { return 1; }), TestRuntime::Time::frozen);
  EXPECT_EQ(*rx.try_recv(), 1);
  rx.close();
  // Nothing to receive it: the item still runs to its end without failing.
  auto done = rt.run(run_reporting_work_item(tx, [] { return 2; }), TestRuntime::Time::frozen);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace desktop::session
