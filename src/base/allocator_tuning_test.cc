// The C library's own allocator, so this test is built without the
// sanitizers (whose allocator takes the place of it).

#include "base/allocator_tuning.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The arenas the allocator has made so far, as malloc_info lists them.
std::size_t arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  std::size_t n = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++n;
  return n;
}

TEST(AllocatorTuning, ThreadsAllocatingAtOnceShareAFewArenas) {
  ASSERT_TRUE(base::keep_stream_buffers_mapped());
  // 32 threads, each holding a stream-sized buffer while all the others
  // allocate theirs: without a bound, each would get an arena of its own.
  constexpr int kThreads = 32;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* p = std::malloc(256 << 10);
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return holding == kThreads; });
      lock.unlock();
      std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(arenas(), static_cast<std::size_t>(base::kArenas));
}

}  // namespace
