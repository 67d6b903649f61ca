#include "desktop/session/data/store/chunk_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop::session::data {
namespace {

using namespace std::chrono_literals;

struct SinkError {
  std::string text;
};

// A sink that keeps what it was given, whose hash can be held closed to
// stand for a slow SHA-256, and whose writes can fail.
class RecordingSink {
 public:
  base::Result<std::uint64_t, SinkError> append(std::span<const base::Bytes> chunks) {
    std::lock_guard lock(mu_);
    if (fail_writes_) return base::make_unexpected(SinkError{"full"});
    for (const auto& c : chunks) written_.insert(written_.end(), c.begin(), c.end());
    return written_.size();
  }
  void hash(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mu_);
    open_.wait(lock, [&] { return hashed_chunks_ < hash_allowed_; });
    ++hashed_chunks_;
    hashed_.insert(hashed_.end(), bytes.begin(), bytes.end());
  }

  void hold_hash() { allow_hashes(0); }
  // Lets `n` more chunks be hashed; the next one waits.
  void allow_hashes(std::size_t n) { set([&] { hash_allowed_ = hashed_chunks_ + n; }); }
  void open_hash() { set([&] { hash_allowed_ = SIZE_MAX; }); }
  void fail_writes() { set([&] { fail_writes_ = true; }); }
  std::vector<std::uint8_t> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::uint8_t> hashed() const {
    std::lock_guard lock(mu_);
    return hashed_;
  }

 private:
  void set(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    open_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable open_;
  std::size_t hashed_chunks_ = 0;
  std::size_t hash_allowed_ = SIZE_MAX;
  bool fail_writes_ = false;
  std::vector<std::uint8_t> written_, hashed_;
};

using Store = ChunkStore<RecordingSink>;

base::Bytes chunk_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return base::Bytes::from_vector(std::move(v));
}

std::vector<std::uint8_t> joined(const std::vector<base::Bytes>& chunks) {
  std::vector<std::uint8_t> all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

// Polls `done` for a few seconds: the jobs run on pool threads.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::uint64_t stored_or_zero(const Store& store) { return store.stored().value_or(0); }

class ChunkStoreTest : public ::testing::Test {
 protected:
  base::BlockingPool pool_{4, std::chrono::milliseconds(1000), "chunk-store-test"};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Store> store_ = std::make_shared<Store>(sink_);
};

// The write job a start asks for runs beside a hash job that is busy, both
// when the two start together and when the hash job is already running (it
// is then not left for the hash job to start once its chunk is done): the
// disk is not held behind SHA-256.
TEST_F(ChunkStoreTest, WritesWhileTheHashIsBusy) {
  const std::vector<base::Bytes> chunks{chunk_of(70000, 1), chunk_of(65536, 2), chunk_of(3, 3)};
  sink_->hold_hash();
  store_->push(chunks[0], pool_);
  EXPECT_TRUE(eventually([&] { return sink_->written().size() == chunks[0].size(); }));
  EXPECT_TRUE(sink_->hashed().empty());

  store_->queue(chunks[1]);
  store_->queue(chunks[2]);
  store_->start(pool_);
  const auto all = joined(chunks);
  EXPECT_TRUE(eventually([&] { return sink_->written() == all; }));
  EXPECT_TRUE(sink_->hashed().empty());
  sink_->open_hash();
  EXPECT_TRUE(eventually([&] { return stored_or_zero(*store_) == all.size() && store_->settled(); }));
  EXPECT_EQ(sink_->written(), all);
  EXPECT_EQ(sink_->hashed(), all);
}

// A chunk written and hashed is let go of at once, not with the rest of the
// batch the hash job took: the receiver's memory comes back piece by piece.
TEST_F(ChunkStoreTest, LetsGoOfEachChunkOnceStored) {
  auto first = std::make_shared<std::vector<std::uint8_t>>(4096, 1);
  const std::weak_ptr<std::vector<std::uint8_t>> first_alive = first;
  sink_->allow_hashes(1);
  store_->queue(base::Bytes::from_shared(first, first->data(), first->size()));
  first.reset();
  store_->queue(chunk_of(100, 8));
  store_->start(pool_);
  EXPECT_TRUE(eventually([&] { return sink_->hashed().size() == 4096 && sink_->written().size() == 4196; }));
  EXPECT_TRUE(eventually([&] { return first_alive.expired(); }));
  EXPECT_EQ(sink_->hashed().size(), 4096u);
  sink_->open_hash();
  EXPECT_TRUE(eventually([&] { return stored_or_zero(*store_) == 4196 && store_->settled(); }));
}

// Chunks started for hashing alone are written once the hash job has caught
// up, without another start.
TEST_F(ChunkStoreTest, TheHashJobWritesWhatWaitsOnceCaughtUp) {
  const std::vector<base::Bytes> chunks{chunk_of(1000, 4), chunk_of(2000, 5)};
  for (const auto& c : chunks) store_->queue(c);
  store_->start_hashing(pool_);
  const auto all = joined(chunks);
  EXPECT_TRUE(eventually([&] { return stored_or_zero(*store_) == all.size() && store_->settled(); }));
  EXPECT_EQ(sink_->written(), all);
  EXPECT_EQ(sink_->hashed(), all);
}

// A failed write ends both halves: the store reports the sink's error, and
// what is queued after it is dropped rather than stored.
TEST_F(ChunkStoreTest, AFailedWriteStopsTheStore) {
  sink_->fail_writes();
  sink_->hold_hash();
  store_->push(chunk_of(100, 6), pool_);
  EXPECT_TRUE(eventually([&] { return !store_->stored().has_value(); }));
  EXPECT_EQ(store_->stored().error().text, "full");
  store_->push(chunk_of(100, 7), pool_);
  sink_->open_hash();
  EXPECT_TRUE(store_->settled());
  // The hash job may still finish the chunk it holds, never the one after.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sink_->written().empty());
  EXPECT_LE(sink_->hashed().size(), 100u);
}

// Once the jobs are done with the sink, every chunk queued before is
// stored, also when the write job is asked for just as the hash job runs out
// of chunks (the start lands at varying moments of the hash job's run).
TEST(ChunkStoreSettling, SettledMeansEveryQueuedChunkIsStored) {
  base::BlockingPool pool{2, std::chrono::milliseconds(1000), "chunk-store-test"};
  std::size_t short_settles = 0;
  for (int i = 0; i < 10000; ++i) {
    auto sink = std::make_shared<RecordingSink>();
    auto store = std::make_shared<Store>(sink);
    store->queue(chunk_of(13, 1));
    store->start_hashing(pool);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 200);
    while (std::chrono::steady_clock::now() < until) {
    }
    store->start(pool);
    // Looked at without a pause, which would miss the moment.
    for (const auto limit = std::chrono::steady_clock::now() + 5s; !store->settled();) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
    }
    if (stored_or_zero(*store) != 13) ++short_settles;
  }
  EXPECT_EQ(short_settles, 0u);
}

}  // namespace
}  // namespace desktop::session::data
