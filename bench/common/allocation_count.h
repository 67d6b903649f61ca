#pragma once

#include <cstdint>

namespace bench {

// Every allocation of the process so far: a benchmark that links
// allocation_count.cc replaces the global operator new to count them.
std::uint64_t allocations();

}  // namespace bench
