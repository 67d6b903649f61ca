#pragma once

// Positions of entries by a key they hold, without copying the keys: an
// open-addressing table of (hash, position) slots whose lookups compare the
// key with the entry at a candidate position. Manifests of a million entries
// need no allocation per entry for their index, and a slot is 8 bytes: the
// position and the hash's lower half, which places the slot (a table never
// needs more bits than that) and settles most mismatches without looking at
// the entry. Positions stay below kMaxPositions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "virtualdesktop/filetransfer/page_buffer.h"

namespace virtualdesktop::filetransfer {

class PositionIndex {
 public:
  static constexpr std::size_t kMaxPositions = std::size_t{1} << 31;

  PositionIndex() = default;
  PositionIndex(PositionIndex&& o) noexcept
      : slots_(std::move(o.slots_)), capacity_(std::exchange(o.capacity_, 0)), size_(std::exchange(o.size_, 0)) {}
  PositionIndex& operator=(PositionIndex&& o) noexcept {
    slots_ = std::move(o.slots_);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void reserve(std::size_t n) {
    if (n * 2 > capacity_) rehash(capacity_for(n));
  }

  // The position whose entry `matches`, among those stored under `hash`.
  template <typename Matches>
  std::optional<std::size_t> find(std::size_t hash, Matches&& matches) const {
    if (capacity_ == 0) return std::nullopt;
    const Slot* slots = this->slots();
    const std::size_t mask = capacity_ - 1;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.stored == 0) return std::nullopt;
      if (s.tag == tag && matches(s.stored - 1)) return s.stored - 1;
    }
  }

  // Starts loading the slot a lookup of `hash` reads first.
  void prefetch(std::size_t hash) const {
    if (capacity_ != 0) __builtin_prefetch(&slots()[tag_of(hash) & (capacity_ - 1)]);
  }

  // Stores `position` (below kMaxPositions) under `hash`; the caller has
  // found no match for it.
  void insert(std::size_t hash, std::size_t position) {
    if ((size_ + 1) * 2 > capacity_) rehash(capacity_for(size_ + 1));
    place(Slot{tag_of(hash), static_cast<std::uint32_t>(position + 1)});
    ++size_;
  }

 private:
  // `stored` is the position plus one: a zeroed table is an empty one.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t stored;
  };
  static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash); }
  Slot* slots() const { return reinterpret_cast<Slot*>(slots_.data()); }

  // A power of two at least twice `n`, growing by doubling.
  std::size_t capacity_for(std::size_t n) const {
    std::size_t c = capacity_ == 0 ? 16 : capacity_;
    while (c < n * 2) c *= 2;
    return c;
  }
  void rehash(std::size_t capacity) {
    PageBuffer old = std::exchange(slots_, PageBuffer(capacity * sizeof(Slot)));
    const Slot* from = reinterpret_cast<const Slot*>(old.data());
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (from[i].stored != 0) place(from[i]);
    }
  }
  void place(Slot slot) {
    Slot* slots = this->slots();
    const std::size_t mask = capacity_ - 1;
    std::size_t i = slot.tag & mask;
    while (slots[i].stored != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }

  PageBuffer slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace virtualdesktop::filetransfer
