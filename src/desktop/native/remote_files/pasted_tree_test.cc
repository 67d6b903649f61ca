/*
 * Checks how PastedTree::of() numbers names that differ in the manifest but become equal locally,
 * and that doing so stays cheap. The helpers build entries and a manifest from them, with names
 * made of "x" and a tail of dots and spaces that safe_local_name() strips. One test looks at the
 * numbers given and at the limit, the other compares the layout time of colliding names with that
 * of distinct ones.
 */
#include "desktop/native/remote_files/pasted_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "desktop/native/remote_files/local_names.h"

namespace desktop::native {
namespace {

namespace vft = virtualdesktop::filetransfer;
namespace fv1 = ::marquen::norla::filetransfer::v1;

fv1::FileEntry entry(std::string id, std::string parent, std::string name, bool directory) {
  fv1::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = std::move(name);
  e.type = directory ? fv1::FileEntryType::Directory : fv1::FileEntryType::File;
  return e;
}

vft::FileManifest manifest_of(const std::vector<fv1::FileEntry>& entries) {
  fv1::FileTransferOffer offer;
  offer.transfer_id = "t-1";
  offer.entry_count = entries.size();
  auto built = vft::FileManifest::build(std::move(offer), entries, vft::kNoEntryLimit);
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  return std::move(*built);
}

// `n` names that differ for the peer and are all "x" here: trailing dots and
// spaces do not survive on every file system.
std::vector<std::string> names_that_collide(int n) {
  std::vector<std::string> names;
  // The bits of the counter, lowest first, spell the tail: 0 gives "x", 1 gives "x.", 2 gives "x
  // ." and 3 gives "x..". The highest set bit is always a dot, so no two counters give the same
  // name.
  for (int bits = 0; static_cast<int>(names.size()) < n; ++bits) {
    std::string name = "x";
    for (int b = bits; b > 0; b >>= 1) name += (b & 1) ? '.' : ' ';
    names.push_back(name);
  }
  return names;
}

// Folders of `per_folder` entries each, colliding or not.
std::vector<fv1::FileEntry> folders_of(int folders, int per_folder, bool colliding) {
  std::vector<fv1::FileEntry> entries;
  const auto same = names_that_collide(per_folder);
  for (int f = 0; f < folders; ++f) {
    const std::string dir = "d" + std::to_string(f);
    entries.push_back(entry(dir, "", dir, true));
    for (int i = 0; i < per_folder; ++i) {
      entries.push_back(entry(dir + "/" + std::to_string(i), dir, colliding ? same[i] : "n" + std::to_string(i), false));
    }
  }
  return entries;
}

TEST(PastedTreeTest, CollidingNamesTakeTheFirstFreeNumbersAroundNamesTakenAlready) {
  // "x (3)" comes first in the manifest, so it holds that name before the numbering gets there.
  std::vector<fv1::FileEntry> entries{entry("d", "", "d", true), entry("lit", "d", "x (3)", false)};
  // These 999 names take the numbers 1 to 1000 without 3, so the last one lands exactly on
  // kMaxNameNumber.
  const auto same = names_that_collide(kMaxNameNumber - 1);
  for (int i = 0; i < kMaxNameNumber - 1; ++i) entries.push_back(entry("c" + std::to_string(i), "d", same[i], false));
  auto tree = PastedTree::of(manifest_of(entries));
  ASSERT_TRUE(tree) << tree.error().message;
  const auto& folder = tree->node(tree->node(0).children.at(0));
  std::set<std::string> names;
  for (std::size_t child : folder.children) names.insert(tree->node(child).name);
  EXPECT_EQ(names.size(), folder.children.size());
  EXPECT_EQ(tree->node(folder.children[0]).name, "x (3)");
  EXPECT_EQ(tree->node(folder.children[1]).name, "x");
  EXPECT_EQ(tree->node(folder.children[2]).name, "x (2)");
  EXPECT_EQ(tree->node(folder.children[3]).name, "x (4)");
  // Numbers run out at the limit: one name more does not fit.
  EXPECT_TRUE(names.contains(numbered_name("x", kMaxNameNumber)));
  // The counters up to 998 give tails of at most 10 characters, so 20 dots make a name the
  // manifest does not have yet, though it is "x" here as well.
  entries.push_back(entry("over", "d", "x" + std::string(20, '.'), false));
  EXPECT_FALSE(PastedTree::of(manifest_of(entries)));
}

// A peer's colliding names cost about as much to lay out as distinct ones,
// not a probe of every number taken before for each.
TEST(PastedTreeTest, CollidingNamesAreLaidOutInTimeBoundByTheEntries) {
  auto time_of = [](const vft::FileManifest& manifest) {
    const auto start = std::chrono::steady_clock::now();
    auto tree = PastedTree::of(manifest);
    EXPECT_TRUE(tree);
    return std::chrono::steady_clock::now() - start;
  };
  // With 900 entries a folder stays below kMaxNameNumber, so the colliding layout succeeds too.
  const auto distinct = manifest_of(folders_of(4, 900, false));
  const auto colliding = manifest_of(folders_of(4, 900, true));
  auto baseline = time_of(distinct);
  auto measured = time_of(colliding);
  // Starting at 1 for each name would take 900 * 901 / 2 = 405450 candidates per folder instead of
  // 900. The fixed 20 ms keep a very short baseline from making the bound too tight.
  EXPECT_LT(measured, 5 * baseline + std::chrono::milliseconds(20))
      << "colliding " << std::chrono::duration<double, std::milli>(measured).count() << " ms, distinct "
      << std::chrono::duration<double, std::milli>(baseline).count() << " ms";
}

}  // namespace
}  // namespace desktop::native
