#pragma once

// Positions of entries by a key they hold, without copying the keys: an
// open-addressing table of 32-bit slots whose lookups compare the key with
// the entry at a candidate position. Manifests of a million entries need no
// allocation per entry for their index, and about 5 bytes an entry for its
// slots. A slot holds the position plus one in its low bits (as many as the
// capacity needs) and, above them, bits of the hash that settle most
// mismatches without looking at the entry. Since a slot does not keep the
// whole hash, growing asks the caller for the hash of each stored position.
// Positions stay below kMaxPositions.

#include <bit>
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
      : slots_(std::move(o.slots_)),
        capacity_(std::exchange(o.capacity_, 0)),
        size_(std::exchange(o.size_, 0)),
        max_load_(std::exchange(o.max_load_, 0)),
        position_mask_(std::exchange(o.position_mask_, 0)) {}
  PositionIndex& operator=(PositionIndex&& o) noexcept {
    slots_ = std::move(o.slots_);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    max_load_ = std::exchange(o.max_load_, 0);
    position_mask_ = std::exchange(o.position_mask_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for `n` positions without growing; `hash_of(position)` gives the
  // hash each stored position was inserted under.
  template <typename HashOf>
  void reserve(std::size_t n, HashOf&& hash_of) {
    if (n > max_load()) rehash(capacity_for(n), hash_of);
  }

  // The position whose entry `matches`, among those stored under `hash`.
  template <typename Matches>
  std::optional<std::size_t> find(std::size_t hash, Matches&& matches) const {
    std::size_t free = 0;
    return find(hash, matches, free);
  }
  // The same; without a match, `free` is the empty slot the probe ended at,
  // where insert_free stores the position that was looked for.
  template <typename Matches>
  std::optional<std::size_t> find(std::size_t hash, Matches&& matches, std::size_t& free) const {
    if (capacity_ == 0) return std::nullopt;
    const std::uint32_t* slots = this->slots();
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = home(hash);;) {
      const std::uint32_t s = slots[i];
      if (s == 0) {
        free = i;
        return std::nullopt;
      }
      if ((s & ~position_mask_) == tag && matches((s & position_mask_) - 1)) return (s & position_mask_) - 1;
      if (++i == capacity_) i = 0;
    }
  }

  // Starts loading the slot a lookup of `hash` reads first.
  void prefetch(std::size_t hash) const {
    if (capacity_ != 0) __builtin_prefetch(&slots()[home(hash)]);
  }

  // Stores `position` (below kMaxPositions) under `hash`; the caller has
  // found no match for it. `hash_of` is as for reserve.
  template <typename HashOf>
  void insert(std::size_t hash, std::size_t position, HashOf&& hash_of) {
    if (size_ + 1 > max_load()) rehash(capacity_for(2 * (size_ + 1)), hash_of);
    place(hash, position);
    ++size_;
  }
  // The same, with `free` from the find of `hash` that found no match and
  // no insert since: the probe is not walked again.
  template <typename HashOf>
  void insert_free(std::size_t hash, std::size_t position, std::size_t free, HashOf&& hash_of) {
    if (size_ + 1 > max_load()) {
      rehash(capacity_for(2 * (size_ + 1)), hash_of);
      place(hash, position);
    } else {
      slots()[free] = tag_of(hash) | static_cast<std::uint32_t>(position + 1);
    }
    ++size_;
  }

 private:
  // A slot of 0 is empty: a zeroed table is an empty one.
  const std::uint32_t* slots() const { return reinterpret_cast<const std::uint32_t*>(slots_.data()); }
  std::uint32_t* slots() { return reinterpret_cast<std::uint32_t*>(slots_.data()); }
  // At most three slots in four are used: probes stay short.
  std::size_t max_load() const { return max_load_; }
  static std::size_t capacity_for(std::size_t n) { return n + n / 3 + 16; }
  // The upper half of the hash places the slot, the lower half gives the tag.
  std::size_t home(std::size_t hash) const {
    return static_cast<std::size_t>(((static_cast<std::uint64_t>(hash) >> 32) * capacity_) >> 32);
  }
  std::uint32_t tag_of(std::size_t hash) const { return static_cast<std::uint32_t>(hash) & ~position_mask_; }

  void place(std::size_t hash, std::size_t position) {
    std::uint32_t* slots = this->slots();
    std::size_t i = home(hash);
    while (slots[i] != 0) {
      if (++i == capacity_) i = 0;
    }
    slots[i] = tag_of(hash) | static_cast<std::uint32_t>(position + 1);
  }

  template <typename HashOf>
  void rehash(std::size_t capacity, HashOf& hash_of) {
    const PageBuffer old = std::exchange(slots_, PageBuffer(capacity * sizeof(std::uint32_t)));
    const auto* from = reinterpret_cast<const std::uint32_t*>(old.data());
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    max_load_ = capacity - capacity / 4;
    const std::uint32_t old_mask = std::exchange(position_mask_, mask_for(capacity));
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (from[i] == 0) continue;
      const std::size_t position = (from[i] & old_mask) - 1;
      place(hash_of(position), position);
    }
  }
  // Positions plus one are at most kMaxPositions and below the capacity.
  static std::uint32_t mask_for(std::size_t capacity) {
    const int bits = std::bit_width(capacity);
    return bits >= 32 ? 0xffffffffu : (std::uint32_t{1} << bits) - 1;
  }

  PageBuffer slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t max_load_ = 0;  // as set by rehash
  std::uint32_t position_mask_ = 0;
};

}  // namespace virtualdesktop::filetransfer
