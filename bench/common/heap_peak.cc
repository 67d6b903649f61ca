/*
 * Counts the heap bytes live in the process by replacing the global operator new and delete, and
 * keeps the highest count seen. The allocating forms end in note_alloc and the freeing ones in
 * note_free, which share two atomic counters. A HeapPeak takes the live count as its base and
 * restarts the shared peak from it, so a second one made meanwhile would disturb the first.
 */
#include "bench/common/heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* note_alloc(void* p) {
  if (!p) return p;
  // The block's usable size, which can exceed the request, is what note_free reads back, so both
  // move the count equally.
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = g_live.fetch_add(size) + size;
  auto peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this count is stored or a higher one is
  // found.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// Every form that pairs with the deletes below is replaced, so no block of
// the sanitizer's own new is freed here.
void* operator new(std::size_t n) {
  if (void* p = note_alloc(std::malloc(n == 0 ? 1 : n))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return note_alloc(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { note_free(p); }
void operator delete(void* p, std::size_t) noexcept { note_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { note_free(p); }
void operator delete[](void* p) noexcept { note_free(p); }
void operator delete[](void* p, std::size_t) noexcept { note_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { note_free(p); }

namespace bench {

HeapPeak::HeapPeak() : base_(g_live.load()) { g_peak.store(base_); }
std::int64_t HeapPeak::bytes() const { return g_peak.load() - base_; }

}  // namespace bench
