/*
 * Tells whether a name is new in its directory while entries are added. As long as entries arrive
 * directory by directory, going down and back up the tree, only the directories on the current
 * path keep a hash table of names. An entry that breaks this order moves everything into one index
 * over parent and name, and later lookups and additions go there.
 */
#include "virtualdesktop/filetransfer/sibling_names.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace virtualdesktop::filetransfer {

// enter() may itself switch to the one index, hence the second test. The entry asked about must
// not be in the table yet, or the switch would index it and it would be found as its own
// duplicate.
bool SiblingNames::is_new_elsewhere(const EntryTable& table, std::uint32_t parent, std::string_view name,
                                    std::size_t name_hash) {
  if (!one_index_) enter(table, parent);
  if (!one_index_) return is_new_here(table, name, name_hash);
  const auto records = table.records();
  return !names_.find(pair_hash(table, parent, name_hash), [&](std::size_t p) {
    return records[p].parent == parent && table.name(records[p]) == name;
  });
}

// The entry must already be the table's last. Slots hold position + 1, so that 0 can mean empty:
// position 0 is stored as 1. Old slots are placed again by their tags, without reading names.
void SiblingNames::add_growing(const EntryTable& table, std::size_t name_hash) {
  const std::size_t position = table.size() - 1;
  if (one_index_) {
    names_.insert(pair_hash(table, table.records()[position].parent, name_hash), position,
                  [&](std::size_t p) { return pair_hash_at(table, p); });
    return;
  }
  Level& level = levels_[depth_ - 1];
  scratch_.swap(level.slots);
  level.slots.assign(scratch_.size() * 2, Slot{});
  for (const Slot s : scratch_) {
    if (s.stored != 0) place(level.slots, s);
  }
  place(level.slots, Slot{static_cast<std::uint32_t>(name_hash), static_cast<std::uint32_t>(position + 1)});
  ++level.size;
}

// Needs a power-of-two slot count and a free slot, or the probe never ends. With 8 slots, tag 15
// starts at slot 7 and, if that is taken, wraps to 0.
void SiblingNames::place(std::vector<Slot>& slots, Slot slot) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = slot.tag & mask;
  while (slots[i].stored != 0) i = (i + 1) & mask;
  slots[i] = slot;
}

void SiblingNames::enter(const EntryTable& table, std::uint32_t parent) {
  // The top of the offer is always levels_[0], so only a directory can be
  // missing.
  const std::uint32_t above = parent == EntryRecord::kTop ? EntryRecord::kTop : table.records()[parent].parent;
  // Searched from the deepest level up; finding the parent drops the levels below it. With the
  // path top, A, B, an entry in A leaves B, and a later entry in B finds its bit set and ends in
  // the one index.
  for (std::size_t l = depth_; l-- > 0;) {
    const std::uint32_t directory = levels_[l].directory;
    if (directory == parent) {
      depth_ = l + 1;
      return;
    }
    if (directory != above) continue;
    // A directory below one on the path: it starts taking entries, or it
    // had them before and was done.
    if (parent / 64 < opened_.size() && (opened_[parent / 64] >> (parent % 64) & 1) != 0) break;
    if (parent / 64 >= opened_.size()) opened_.resize(std::max<std::size_t>(parent / 64 + 1, 2 * opened_.size()));
    // One bit for each directory position: 130 is bit 2 of word 2.
    opened_[parent / 64] |= std::uint64_t{1} << (parent % 64);
    depth_ = l + 2;
    if (levels_.size() < depth_) levels_.emplace_back();
    // Directories at one depth tend to hold alike: the table starts at the
    // size the last one here ended with, but small enough to clear at once.
    Level& level = levels_[depth_ - 1];
    // Must read the old size before it is cleared below: 100 names ask for bit_ceil(200) = 256
    // slots, within the two bounds.
    const std::size_t slots = std::clamp(std::bit_ceil(2 * level.size), kFirstSlots, kMostFirstSlots);
    level.directory = parent;
    level.size = 0;
    level.slots.assign(slots, Slot{});
    return;
  }
  move_to_one_index(table);
}

void SiblingNames::move_to_one_index(const EntryTable& table) {
  one_index_ = true;
  const auto hash_at = [&](std::size_t p) { return pair_hash_at(table, p); };
  names_.reserve(std::max(expected_, table.size()), hash_at);
  for (std::size_t p = 0; p < table.size(); ++p) names_.insert(hash_at(p), p, hash_at);
  levels_ = {};
  opened_ = {};
  scratch_ = {};
}

// `name_hash` must be EntryTable::id_hash of the name, as pair_hash_at computes it again that way.
// Without the multiplication, a name equal to its parent's id would cancel to 0 in every
// directory.
std::size_t SiblingNames::pair_hash(const EntryTable& table, std::uint32_t parent, std::size_t name_hash) {
  const std::string_view parent_id =
      parent == EntryRecord::kTop ? std::string_view() : table.file_id(table.records()[parent]);
  return name_hash ^ (EntryTable::id_hash(parent_id) * 0x9e3779b97f4a7c15ull);
}

std::size_t SiblingNames::pair_hash_at(const EntryTable& table, std::size_t position) {
  const EntryRecord& r = table.records()[position];
  return pair_hash(table, r.parent, EntryTable::id_hash(table.name(r)));
}

}  // namespace virtualdesktop::filetransfer
