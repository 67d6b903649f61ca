#include "planted_fault.h"

#include <cstring>

namespace fuzz_setup {

std::uint32_t planted_fault_checksum(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // One integer comparison, which only comparison hooks inside this library
  // let the fuzzer see; a harness without them has nothing to go on.
  std::uint32_t tag;
  std::memcpy(&tag, data, sizeof tag);
  if (tag != 0x4e524c41) return 0;  // "ALRN", little-endian
  std::uint32_t sum = 0;
  for (std::size_t i = sizeof tag; i <= size; ++i) sum += data[i];  // the planted fault: <= for <
  return sum;
}

}  // namespace fuzz_setup
