#pragma once

#include <cstddef>
#include <cstdint>

// Test-only: a decoder with a planted off-by-one read, the fault that the
// fuzz setup's own check must find. Never linked into the program.
namespace fuzz_setup {

// The sum of the bytes after a four-byte tag; for the tag "ALRN" it reads
// one byte past the end.
std::uint32_t planted_fault_checksum(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz_setup
