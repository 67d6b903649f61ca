#pragma once

#include <cstdint>

namespace bench {

// The peak of heap bytes live since it was made, above what was live then. A
// benchmark that links heap_peak.cc replaces the global operator new and
// delete to track them; one measurement at a time.
class HeapPeak {
 public:
  HeapPeak();
  std::int64_t bytes() const;

 private:
  std::int64_t base_;
};

}  // namespace bench
