#pragma once

// The check that no two entries of a directory share a name, for entries
// taken in manifest order. Manifests list a directory's entries together or
// walk the tree depth first, so the names are kept per directory, only for
// the directories on the path to the one taking entries now: a small set
// each, still in the cache when the next sibling comes, where one index of
// every (parent, name) would cost a cache miss per entry. A directory left
// for another that is not below it is done; if it takes entries again, the
// manifest is in some other order, and every name moves to one index by
// (parent, name) that serves the rest of the manifest.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "virtualdesktop/filetransfer/entry_table.h"
#include "virtualdesktop/filetransfer/position_index.h"

namespace virtualdesktop::filetransfer {

class SiblingNames {
 public:
  SiblingNames() { levels_[0].slots.resize(kFirstSlots); }

  // The one index, if it comes to that, is reserved for this many entries.
  void expect(std::size_t entries) { expected_ = entries; }
  // Whether no entry of `table` under `parent` (a directory's position or
  // EntryRecord::kTop) has `name`; `name_hash` is EntryTable::id_hash(name).
  // `table` holds every entry taken so far. Inline for the common case, a
  // sibling of the entry before.
  [[gnu::always_inline]] bool is_new(const EntryTable& table, std::uint32_t parent, std::string_view name,
                                     std::size_t name_hash) {
    if (one_index_ || levels_[depth_ - 1].directory != parent) return is_new_elsewhere(table, parent, name, name_hash);
    return is_new_here(table, name, name_hash);
  }
  // Takes the entry appended last to `table`, for which is_new was the last
  // call and true.
  [[gnu::always_inline]] void add(const EntryTable& table, std::size_t name_hash) {
    if (!one_index_) {
      Level& level = levels_[depth_ - 1];
      if ((level.size + 1) * 2 <= level.slots.size()) {
        // The slot where is_new's probe ended.
        level.slots[free_slot_] = Slot{static_cast<std::uint32_t>(name_hash), static_cast<std::uint32_t>(table.size())};
        ++level.size;
        return;
      }
    }
    add_growing(table, name_hash);
  }

 private:
  // A directory's first table: a few names, as most directories hold.
  static constexpr std::size_t kFirstSlots = 8;
  static constexpr std::size_t kMostFirstSlots = 4096;
  struct Slot {
    std::uint32_t tag = 0;     // the lower half of the name's hash
    std::uint32_t stored = 0;  // the position plus one; 0 is empty
  };
  // The names of one directory: a power-of-two table at most half full.
  struct Level {
    std::uint32_t directory = EntryRecord::kTop;
    std::size_t size = 0;
    std::vector<Slot> slots;  // kept for the next directory at this depth
  };

  // Whether the directory on top has no entry of `name`, leaving its
  // probe's end in free_slot_.
  bool is_new_here(const EntryTable& table, std::string_view name, std::size_t name_hash) {
    const auto records = table.records();
    const std::vector<Slot>& slots = levels_[depth_ - 1].slots;
    const std::size_t mask = slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(name_hash);
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot s = slots[i];
      if (s.stored == 0) {
        free_slot_ = i;
        return true;
      }
      if (s.tag == tag && table.name(records[s.stored - 1]) == name) return false;
    }
  }
  bool is_new_elsewhere(const EntryTable& table, std::uint32_t parent, std::string_view name, std::size_t name_hash);
  void add_growing(const EntryTable& table, std::size_t name_hash);
  // Makes `parent` the directory on top, or moves to one index.
  void enter(const EntryTable& table, std::uint32_t parent);
  void move_to_one_index(const EntryTable& table);
  static void place(std::vector<Slot>& slots, Slot slot);
  // The hash of (parent, name) in the one index.
  static std::size_t pair_hash(const EntryTable& table, std::uint32_t parent, std::size_t name_hash);
  static std::size_t pair_hash_at(const EntryTable& table, std::size_t position);

  // levels_[0] is the top of the offer; levels_[i + 1] is a directory of
  // levels_[i]. Only the first depth_ are in use.
  std::vector<Level> levels_ = std::vector<Level>(1);
  std::size_t depth_ = 1;
  // Directories that have taken entries (by position), once they are done.
  std::vector<std::uint64_t> opened_;
  std::vector<Slot> scratch_;
  std::size_t free_slot_ = 0;
  // Once the order is none of those above: every name by (parent, name).
  bool one_index_ = false;
  PositionIndex names_;
  std::size_t expected_ = 0;
};

}  // namespace virtualdesktop::filetransfer
