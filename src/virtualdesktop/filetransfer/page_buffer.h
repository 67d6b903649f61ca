#pragma once

// Memory for the large arrays of an entry table, straight from the kernel.
// It starts zeroed, so an empty index needs no filling; from 2 MiB on it is
// aligned to and asks for huge pages, so a table of a million entries takes
// a few dozen page faults instead of tens of thousands and its lookups stay
// within the TLB; and growing moves the page mappings, not the bytes.

#include <cstddef>

namespace virtualdesktop::filetransfer {

class PageBuffer {
 public:
  PageBuffer() = default;
  // At least `bytes`, zeroed.
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  // At least `bytes` from now on; what it held is kept and the rest zeroed.
  void grow(std::size_t bytes);

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace virtualdesktop::filetransfer
