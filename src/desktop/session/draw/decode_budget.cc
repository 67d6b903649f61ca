#include "desktop/session/draw/decode_budget.h"

#include <new>

namespace desktop::session {

struct PixelBuffer::Held {
  std::unique_ptr<std::uint8_t[]> storage;
  // Set for a held message buffer instead of storage of our own.
  base::Bytes shared;
  std::size_t size = 0;
  std::shared_ptr<DecodeBudget> budget;
  ~Held() {
    if (budget) budget->give_back(size);
  }
};

std::uint8_t* PixelBuffer::data() const { return held_ ? held_->storage.get() : nullptr; }
std::size_t PixelBuffer::size() const { return held_ ? held_->size : 0; }

base::Bytes PixelBuffer::freeze() && {
  if (!held_ || held_->size == 0) return {};
  const std::uint8_t* data = held_->storage.get();
  std::size_t size = held_->size;
  return base::Bytes::from_shared(std::move(held_), data, size);
}

bool DecodeBudget::take(std::uint64_t n) {
  std::uint64_t now = used_.load();
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n));
  return true;
}

std::optional<PixelBuffer> DecodeBudget::allocate(std::size_t size) {
  if (!take(size)) return std::nullopt;
  auto held = std::make_shared<PixelBuffer::Held>();
  held->size = size;
  held->budget = shared_from_this();
  held->storage.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  if (!held->storage) return std::nullopt;  // Held gives the bytes back
  return PixelBuffer(std::move(held));
}

std::optional<base::Bytes> DecodeBudget::hold(base::Bytes bytes) {
  if (bytes.empty()) return bytes;
  if (!take(bytes.size())) return std::nullopt;
  auto held = std::make_shared<PixelBuffer::Held>();
  held->size = bytes.size();
  held->budget = shared_from_this();
  held->shared = bytes;
  return base::Bytes::from_shared(std::move(held), bytes.data(), bytes.size());
}

}  // namespace desktop::session
