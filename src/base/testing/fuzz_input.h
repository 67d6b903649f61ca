#pragma once

// Test-only: what fuzz targets read their structured input with, and the
// check they stop on. Reads past the end give zeros, so that every input is
// a whole script.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace base::testing {

// A broken invariant: the fuzzer reports the input that led here.
inline void fuzz_require(bool ok) {
  if (!ok) __builtin_trap();
}

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::size_t left() const { return size_ - std::min(at_, size_); }

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Big-endian, the first byte read first.
  std::uint16_t u16() {
    const unsigned high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
  }
  // Up to `n` bytes as they come.
  std::string text(std::size_t n) {
    n = std::min(n, left());
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // The next `n` bytes, or as many as are left, skipped.
  const std::uint8_t* take(std::size_t n) {
    const std::uint8_t* p = data_ + std::min(at_, size_);
    at_ += std::min(n, left());
    return p;
  }

  // A 64-bit number that meets others of its kind: a few small ones, the
  // top of the range, the middle of it, or any value.
  std::uint64_t spread_u64() {
    const std::uint8_t b = byte();
    switch (b >> 6) {
      case 0: return b & 7;
      case 1: return std::numeric_limits<std::uint64_t>::max() - (b & 3);
      case 2: return (std::uint64_t{1} << 63) + (b & 3);
      default: return u64();
    }
  }
  // A 32-bit size or coordinate: small, near 16384 (the largest draw
  // side), the top of the range, or any value.
  std::uint32_t spread_u32() {
    const std::uint8_t b = byte();
    switch (b >> 6) {
      case 0: return b & 0x3f;
      case 1: return 16380 + (b & 7);
      case 2: return std::numeric_limits<std::uint32_t>::max() - (b & 0x3f);
      default: return u32();
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace base::testing
