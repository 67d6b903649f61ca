/*
 * Accounts for decoded picture bytes with one atomic counter and ties each charge to a shared Held
 * object. Both allocate and hold charge first and then create the Held; buffers, frozen Bytes and
 * storage handles share it, and its destructor returns the charge once the last of them is gone.
 * Storage the Held still owns at that point is offered to a small pool under a mutex, where a
 * later allocate of the same size finds it.
 */
#include "desktop/session/draw/decode_budget.h"

#include <new>

namespace desktop::session {

// A vector, so that a canvas can swap its own storage in (see PixelStorage).
struct PixelBuffer::Held final : PixelStorage {
  std::vector<std::uint8_t> storage;
  // Set for a held message buffer instead of storage of our own.
  base::Bytes shared;
  std::size_t size = 0;
  std::shared_ptr<DecodeBudget> budget;
  bool exchange(std::span<const std::uint8_t> view, std::vector<std::uint8_t>& pixels) override {
    // The view must span the whole storage and the other vector must have the same length, so that
    // after the swap `size` still matches both the storage and the charge.
    if (storage.empty() || view.data() != storage.data() || view.size() != storage.size() ||
        pixels.size() != storage.size()) {
      return false;
    }
    storage.swap(pixels);
    return true;
  }
  ~Held() {
    if (!budget) return;
    // After an exchange this is the vector the canvas gave up, so that one is pooled.
    if (!storage.empty()) budget->recycle(std::move(storage));
    budget->give_back(size);
  }
};

std::uint8_t* PixelBuffer::data() const { return held_ ? held_->storage.data() : nullptr; }
std::size_t PixelBuffer::size() const { return held_ ? held_->size : 0; }

std::shared_ptr<PixelStorage> PixelBuffer::storage() const {
  if (!held_ || held_->storage.empty()) return nullptr;
  return held_;
}

base::Bytes PixelBuffer::freeze() && {
  if (!held_ || held_->size == 0) return {};
  // Read out before the call below, where held_ is moved from and argument order is unspecified.
  const std::uint8_t* data = held_->storage.data();
  std::size_t size = held_->size;
  return base::Bytes::from_shared(std::move(held_), data, size);
}

bool DecodeBudget::take(std::uint64_t n) {
  std::uint64_t now = used_.load();
  do {
    // Compared by subtraction so that no sum can overflow: with a limit of 1000 and 800 in use, n
    // = 400 fails because 800 > 600. A failed exchange reloads `now`, so the test runs again on
    // the new value.
    if (n > limit_ || now > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n));
  return true;
}

std::optional<PixelBuffer> DecodeBudget::allocate(std::size_t size) {
  if (!take(size)) return std::nullopt;
  auto held = std::make_shared<PixelBuffer::Held>();
  held->size = size;
  held->budget = shared_from_this();
  held->storage = reuse(size);
  if (held->storage.size() != size) {
    try {
      held->storage.resize(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;  // Held gives the bytes back
    }
  }
  return PixelBuffer(std::move(held));
}

std::optional<base::Bytes> DecodeBudget::hold(base::Bytes bytes) {
  if (bytes.empty()) return bytes;
  if (!take(bytes.size())) return std::nullopt;
  auto held = std::make_shared<PixelBuffer::Held>();
  held->size = bytes.size();
  held->budget = shared_from_this();
  // Keeps the message buffer alive. `storage` stays empty, so the destructor returns the charge
  // and pools nothing.
  held->shared = bytes;
  return base::Bytes::from_shared(std::move(held), bytes.data(), bytes.size());
}

// Only an exact size matches. An empty result tells allocate to make new storage; a reused vector
// keeps its old contents.
std::vector<std::uint8_t> DecodeBudget::reuse(std::size_t size) {
  std::lock_guard lock(pool_mutex_);
  for (auto it = pool_.begin(); it != pool_.end(); ++it) {
    if (it->size() != size) continue;
    auto storage = std::move(*it);
    pooled_bytes_ -= size;
    pool_.erase(it);
    return storage;
  }
  return {};
}

void DecodeBudget::recycle(std::vector<std::uint8_t> storage) {
  std::size_t size = storage.size();
  std::lock_guard lock(pool_mutex_);
  // Tested before evicting, so a buffer that can never fit does not empty the pool.
  if (size > kMaxPooledBytes) return;
  // Oldest first out, until the newest fits.
  while (!pool_.empty() && (pool_.size() >= kMaxPooledBuffers || pooled_bytes_ + size > kMaxPooledBytes)) {
    pooled_bytes_ -= pool_.front().size();
    pool_.erase(pool_.begin());
  }
  pooled_bytes_ += size;
  pool_.push_back(std::move(storage));
}

}  // namespace desktop::session
