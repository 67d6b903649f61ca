/*
 * Runs the walk over real temporary trees and checks the order and ids of the entries, the code
 * and text of refusals, and the stop when a lease ends. Entries are flattened to rows so that a
 * whole list can be compared at once, and descriptor counts taken before and after a failed walk
 * show that its files were closed.
 */
#include "desktop/session/filetransfer/preparation/file_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"

namespace desktop::session::filetransfer {
namespace {

using testing::TempTree;

// (file_id, parent_id, name, type, size) of each entry.
struct Row {
  std::string id, parent, name;
  int type;
  std::uint64_t size;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.id << "/" << r.parent << "/" << r.name << "/" << r.type << "/" << r.size;
  }
};

std::vector<Row> rows(const std::vector<PreparedEntry>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) {
    out.push_back({e.entry.file_id, e.entry.parent_id, e.entry.name, static_cast<int>(e.entry.type),
                   e.entry.size_bytes});
    // Checked for every row: a regular file has a source and a directory has none.
    EXPECT_EQ(e.source != nullptr, e.entry.type == pb::FileEntryType::File) << e.entry.name;
  }
  return out;
}

base::Result<std::vector<PreparedEntry>, Status> walk(const std::vector<std::string>& paths,
                                                      std::vector<std::string>* seen = nullptr) {
  // The default lease stays active for the whole call, so only the tree decides the outcome.
  return prepare_file_entries(paths, data::DataLease(), [seen](const PreparedEntry& e) {
    if (seen) seen->push_back(e.entry.file_id);
  });
}

TEST(FileWalk, PreOrderWithSortedChildrenAndIdsInListOrder) {
  TempTree tree;
  tree.dir("D");
  tree.file("D/two", "22");
  tree.file("D/one", "1");
  tree.file("F", "ffff");
  tree.dir("S/a");  // an empty directory
  tree.file("S/b.txt", "");
  tree.file("S/B.txt", "x");
  tree.dir("S/c/d");

  std::vector<std::string> seen;
  auto entries = walk({tree.path("D"), tree.path("F"), tree.path("S/")}, &seen);
  ASSERT_TRUE(entries) << entries.error().message;
  // Chosen paths keep the given order, while children are sorted by bytes: "B.txt" comes before
  // "a", since capitals precede small letters. The trailing slash of "S/" is gone from the name,
  // and "d" follows its parent "c" with parent id 9.
  EXPECT_EQ(rows(*entries), (std::vector<Row>{
                                {"1", "", "D", 2, 0},
                                {"2", "1", "one", 1, 1},
                                {"3", "1", "two", 1, 2},
                                {"4", "", "F", 1, 4},
                                {"5", "", "S", 2, 0},
                                {"6", "5", "B.txt", 1, 1},
                                {"7", "5", "a", 2, 0},
                                {"8", "5", "b.txt", 1, 0},
                                {"9", "5", "c", 2, 0},
                                {"10", "9", "d", 2, 0},
                            }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_TRUE(walk({})->empty());
}

TEST(FileWalk, DeepTreesNeedNoDeepStack) {
  TempTree tree;
  std::string rel = "deep";
  for (int i = 0; i < 300; ++i) rel += "/d";
  tree.dir(rel);
  tree.file(rel + "/leaf", "x");
  auto entries = walk({tree.path("deep")});
  ASSERT_TRUE(entries) << entries.error().message;
  // "deep" and the 300 directories nested in it make 301 entries; the leaf is the 302nd, and its
  // parent is the innermost directory with id 301.
  ASSERT_EQ(entries->size(), 302u);
  EXPECT_EQ(entries->back().entry.name, "leaf");
  EXPECT_EQ(entries->back().entry.parent_id, "301");
}

TEST(FileWalk, Refusals) {
  TempTree tree;
  const std::string outside = tree.file("outside.txt", "secret");
  tree.dir("links");
  tree.file("links/a", "a");
  tree.link(outside, "links/b");
  tree.dir("linkdir");
  tree.link(tree.dir("elsewhere"), "linkdir/inner");
  tree.dir("pipes");
  tree.fifo("pipes/p");
  // The 100 bytes fit on disk, but their 300 bytes of text are too long for an entry name; the
  // 255-byte case below is still accepted.
  const std::string bad_bytes(100, '\xff');  // 300 bytes once each becomes U+FFFD
  tree.dir("odd");
  tree.file("odd/" + bad_bytes, "");
  std::string replacement;
  for (int i = 0; i < 100; ++i) replacement += "\xef\xbf\xbd";
  const std::string longest(255, 'n');

  struct Case {
    const char* what;
    std::string path;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a chosen link", tree.link(outside, "chosen-link"), "chosen-link is a link or a special file"},
      {"a link inside", tree.path("links"), "b is a link or a special file"},
      {"a directory link inside", tree.path("linkdir"), "inner is a link or a special file"},
      {"a chosen pipe", tree.fifo("chosen-pipe"), "chosen-pipe is a link or a special file"},
      {"a pipe inside", tree.path("pipes"), "p is a link or a special file"},
      {"the root", "/", "a file has no name"},
      {"a path ending in ..", tree.path("links/.."), "a file has no name"},
      {"missing", tree.path("missing"), "missing cannot be read"},
      {"a name too long as text", tree.path("odd"), replacement + " cannot be sent by its name"},
      {"a name of 255 bytes", tree.file(longest, ""), ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = testing::open_descriptors();
    // "links/a" goes first and is accepted, so each failing case has an opened file to give back.
    auto r = walk({tree.path("links/a"), c.path});
    if (c.message.empty()) {
      // An accepted result still holds its files open, so the descriptor count is not compared.
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // The lease is still active, so the code is invalid_argument, here 3.
    EXPECT_EQ(r.error().code, 3) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(testing::open_descriptors(), before) << c.what << ": files of the failed walk stay open";
  }
}

TEST(FileWalk, StopsWhenTheLeaseEnds) {
  TempTree tree;
  for (int i = 0; i < 20; ++i) tree.file("big/f" + std::to_string(i), "x");
  const std::size_t before = testing::open_descriptors();
  data::DataLease lease;
  std::size_t calls = 0;
  auto r = prepare_file_entries({tree.path("big")}, lease, [&](const PreparedEntry&) {
    // The third call is for "f1", after "big" and "f0". The check right after the callback ends
    // the walk before "f10" is opened, so no fourth call comes.
    if (++calls == 3) lease.cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().message, "file preparation was cancelled");
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(testing::open_descriptors(), before);

  // The lease has already ended, so the walk stops before it opens the parent directory.
  auto ended = prepare_file_entries({tree.path("big/f1")}, lease, [](const PreparedEntry&) {});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, 1);
}

}  // namespace
}  // namespace desktop::session::filetransfer
