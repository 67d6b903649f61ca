#pragma once

#include <cstddef>
#include <cstdlib>

namespace bench {

// The test build runs every benchmark once under the sanitizers only to show
// that it works; scripts/bench sets NORLA_BENCH_FULL for the real figures.
// Large cases take their size from here so that check stays quick.
inline std::size_t bench_size(std::size_t full, std::size_t check) {
  return std::getenv("NORLA_BENCH_FULL") != nullptr ? full : check;
}

}  // namespace bench
