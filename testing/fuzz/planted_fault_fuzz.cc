// The harness of the fuzz setup's check: it only passes the input on, so
// whatever steers the fuzzer to the fault comes from inside the library.
#include <cstddef>
#include <cstdint>

#include "planted_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  volatile std::uint32_t sink = fuzz_setup::planted_fault_checksum(data, size);
  (void)sink;
  return 0;
}
