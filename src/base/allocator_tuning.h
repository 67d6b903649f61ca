#pragma once

// Any C library header defines __GLIBC__; without one first the test below
// would take every file that includes this one first for another library.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

// Streams (transport frames, served batches, stored chunks) free and allocate
// buffers of 64 KiB to 1 MiB all the time. With the C library's defaults such
// a buffer is mapped and unmapped on each use, or the heap's free top is given
// back to the system whenever a stream catches up, and then faulted in again
// page by page on the next burst. Buffers up to kMmapThreshold come from the
// heap, and up to kTrimThreshold of free heap top is kept for the next burst.
inline constexpr int kMmapThreshold = 4 << 20;
inline constexpr int kTrimThreshold = 16 << 20;
// A thread that finds its arena taken gets an arena of its own, up to eight
// per core, and each arena keeps what is freed in it (its free top up to
// kTrimThreshold, which the library's trim never gives back in any arena but
// the first). With the runtime's workers, the blocking pool's threads coming
// and going and the WebRTC threads, eight minutes of use made 73 arenas whose
// free memory grew the whole time while the heap in use stayed level. A few
// arenas bound what is kept; the threads' own caches still take the small
// allocations without a lock.
inline constexpr int kArenas = 4;

// True when the C library took every setting. Call once, first thing in
// main, before any thread starts.
inline bool keep_stream_buffers_mapped() {
#if defined(__GLIBC__)
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  const bool arenas_set = mallopt(M_ARENA_MAX, kArenas) == 1;
  return mmap_set && trim_set && arenas_set;
#else
  return false;
#endif
}

}  // namespace base
