#include "virtualdesktop/filetransfer/position_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace virtualdesktop::filetransfer {
namespace {

// Grown from empty, through many rehashes that take each position's hash
// again from the caller, every position stays findable under its key, and
// keys never stored are not found: with a well-mixed hash, with one that
// gives a hundred keys the same hash (long runs, equal tags), and with one
// whose runs start at the last slot and wrap around.
TEST(PositionIndex, GrowsAndFindsUnderAnyHash) {
  const std::vector<std::pair<const char*, std::function<std::size_t(std::uint64_t)>>> hashes = {
      {"mixed", [](std::uint64_t k) { return static_cast<std::size_t>(k * 0x9e3779b97f4a7c15ull); }},
      {"shared by a hundred",
       [](std::uint64_t k) { return static_cast<std::size_t>((k / 100) * 0x9e3779b97f4a7c15ull); }},
      {"at the end", [](std::uint64_t k) { return static_cast<std::size_t>(0xffffffff00000000ull | (k % 64)); }},
  };
  for (const auto& named : hashes) {
    const char* what = named.first;
    const auto& hash = named.second;
    constexpr std::uint64_t kCount = 5000;
    std::vector<std::uint64_t> keys;  // by position: odd numbers, so even ones are absent
    PositionIndex index;
    const auto hash_of = [&](std::size_t p) { return hash(keys[p]); };
    for (std::uint64_t i = 0; i < kCount; ++i) {
      const std::uint64_t key = 2 * i + 1;
      const auto matches = [&](std::size_t p) { return keys[p] == key; };
      ASSERT_FALSE(index.find(hash(key), matches)) << what << " " << key;
      keys.push_back(key);
      index.insert(hash(key), keys.size() - 1, hash_of);
    }
    EXPECT_EQ(index.size(), kCount) << what;
    for (std::uint64_t key = 0; key <= 2 * kCount; ++key) {
      const auto found = index.find(hash(key), [&](std::size_t p) { return keys[p] == key; });
      if (key % 2 == 1) {
        ASSERT_TRUE(found) << what << " " << key;
        EXPECT_EQ(*found, (key - 1) / 2) << what;
      } else {
        EXPECT_FALSE(found) << what << " " << key;
      }
    }
  }
}

// Reserved for its count, a table takes that many without asking for any
// hash again.
TEST(PositionIndex, ReservedRoomNeedsNoRehash) {
  PositionIndex index;
  index.reserve(1000, [](std::size_t) -> std::size_t { return 0; });
  for (std::size_t p = 0; p < 1000; ++p) {
    index.insert(p * 0x9e3779b97f4a7c15ull, p, [](std::size_t) -> std::size_t {
      ADD_FAILURE() << "reserved table grew";
      return 0;
    });
  }
  EXPECT_EQ(index.find(999 * 0x9e3779b97f4a7c15ull, [](std::size_t p) { return p == 999; }), 999u);
}

}  // namespace
}  // namespace virtualdesktop::filetransfer
