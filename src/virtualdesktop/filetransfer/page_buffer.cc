/*
 * Owns one private anonymous mapping, sized in whole 4 KiB pages or, from 2 MiB on, in whole huge
 * pages. Construction and growth both round the request, then obtain an aligned range from the
 * same helper. An empty buffer has a null pointer and size zero.
 */
#include "virtualdesktop/filetransfer/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace virtualdesktop::filetransfer {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
// 5000 bytes become 8192, and 3 MiB become 4 MiB.
std::size_t mapped_size(std::size_t bytes) { return round_up(bytes, bytes >= kHugePage ? kHugePage : kPage); }

// A fresh zeroed mapping of `size` bytes (a multiple of its alignment).
std::byte* map(std::size_t size) {
  const std::size_t align = size >= kHugePage ? kHugePage : kPage;
  // mmap aligns only to a page, so the extra covers the worst shift: 4 MiB reserves 6 MiB less 4
  // KiB. Small sizes reserve nothing extra.
  const std::size_t reserved = size + align - kPage;
  void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t at = round_up(start, align);
  if (at > start) ::munmap(p, at - start);
  // The destructor unmaps only size_ bytes, so the surplus tail must go now.
  if (start + reserved > at + size) ::munmap(reinterpret_cast<void*>(at + size), start + reserved - at - size);
  // Only a hint: without huge pages the buffer works the same.
  if (align == kHugePage) (void)::madvise(reinterpret_cast<void*>(at), size, MADV_HUGEPAGE);
  return reinterpret_cast<std::byte*>(at);
}

}  // namespace

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  size_ = mapped_size(bytes);
  data_ = map(size_);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

PageBuffer::PageBuffer(PageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// Growth changes the address, so pointers taken from data() before it become invalid.
void PageBuffer::grow(std::size_t bytes) {
  if (bytes <= size_) return;
  // At least doubling keeps moves rare: 8192 bytes asked for 8193 become 16384.
  const std::size_t size = mapped_size(std::max(bytes, 2 * size_));
  std::byte* target = map(size);
  if (data_ != nullptr) {
    // The pages move over the front of the new mapping; its rest stays zero.
    if (::mremap(data_, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
      ::munmap(target, size);
      throw std::bad_alloc();
    }
    // Moved pages keep their old mapping's advice, which may predate the huge size.
    if (size >= kHugePage) (void)::madvise(target, size, MADV_HUGEPAGE);
  }
  // mremap already removed the old range, so nothing is unmapped here.
  data_ = target;
  size_ = size;
}

}  // namespace virtualdesktop::filetransfer
