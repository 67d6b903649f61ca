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
#include <vector>

namespace virtualdesktop::filetransfer {

class PositionIndex {
 public:
  static constexpr std::size_t kMaxPositions = std::size_t{1} << 31;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void reserve(std::size_t n) {
    if (n * 2 > slots_.size()) rehash(capacity_for(n));
  }

  // The position whose entry `matches`, among those stored under `hash`.
  template <typename Matches>
  std::optional<std::size_t> find(std::size_t hash, Matches&& matches) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == kEmpty) return std::nullopt;
      if (s.tag == tag && matches(s.position)) return s.position;
    }
  }

  // Stores `position` (below kMaxPositions) under `hash`; the caller has
  // found no match for it.
  void insert(std::size_t hash, std::size_t position) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(capacity_for(size_ + 1));
    place(Slot{tag_of(hash), static_cast<std::uint32_t>(position)});
    ++size_;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = kEmpty;
  };
  static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash); }

  // A power of two at least twice `n`, growing by doubling.
  std::size_t capacity_for(std::size_t n) const {
    std::size_t c = slots_.empty() ? 16 : slots_.size();
    while (c < n * 2) c *= 2;
    return c;
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old) {
      if (s.position != kEmpty) place(s);
    }
  }
  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.tag & mask;
    while (slots_[i].position != kEmpty) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace virtualdesktop::filetransfer
