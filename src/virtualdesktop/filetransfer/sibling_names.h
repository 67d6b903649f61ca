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
  // `table` holds every entry taken so far.
  bool is_new(const EntryTable& table, std::uint32_t parent, std::string_view name, std::size_t name_hash);
  // Takes the entry appended last to `table`, for which is_new was true.
  void add(const EntryTable& table, std::size_t name_hash);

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
  // Once the order is none of those above: every name by (parent, name).
  bool one_index_ = false;
  PositionIndex names_;
  std::size_t expected_ = 0;
};

}  // namespace virtualdesktop::filetransfer
