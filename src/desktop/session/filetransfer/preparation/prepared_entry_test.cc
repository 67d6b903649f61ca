/*
 * Checks the step from entries to an offer: the totals and refusals of the manifest, the map of
 * sources by id, and reads through the source of a file the walk opened. The manifest and map
 * tests use hand-made entries whose source is never read; the read tests make real files, so that
 * changes on disk can be seen.
 */
#include "desktop/session/filetransfer/preparation/prepared_entry.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "desktop/session/filetransfer/preparation/file_walk.h"
#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"

namespace desktop::session::filetransfer {
namespace {

// A source that is never read.
class UnreadSource final : public FileSource {
 public:
  base::Result<base::Bytes, Status> read_at(std::uint64_t, std::size_t) override {
    return base::make_unexpected(data::new_status(data::Code::internal, "unused"));
  }
};

// The tests pass 1 as the type of a regular file and 2 for a directory.
PreparedEntry prepared(std::string id, std::string parent, std::string name, int type, std::uint64_t size,
                       bool with_source) {
  PreparedEntry e;
  e.entry.file_id = std::move(id);
  e.entry.parent_id = std::move(parent);
  e.entry.name = std::move(name);
  e.entry.type = static_cast<pb::FileEntryType>(type);
  e.entry.size_bytes = size;
  if (with_source) e.source = std::make_shared<UnreadSource>();
  return e;
}

TEST(BuildLocalOffer, TotalsSourcesAndManifestRules) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    std::vector<PreparedEntry> entries;
    std::string error;  // empty: built
    std::uint64_t total = 0;
  };
  // The overflow case also lacks a source for "a", and the size error wins because all sizes are
  // summed first. The directory of size kMax would overflow with the 1-byte file if it counted;
  // the refusal comes from the manifest instead.
  const std::vector<Case> cases = {
      {"directories only", {prepared("1", "", "d", 2, 0, false), prepared("2", "1", "e", 2, 0, false)}, "", 0},
      {"files and a directory",
       {prepared("1", "", "d", 2, 0, false), prepared("2", "1", "f", 1, 7, true), prepared("3", "", "g", 1, 5, true)},
       "",
       12},
      {"sizes overflow before a missing source",
       {prepared("1", "", "a", 1, 0, false), prepared("2", "", "b", 1, kMax, true), prepared("3", "", "c", 1, 1, true)},
       "the selected files exceed the representable total size"},
      {"missing source", {prepared("1", "", "a", 1, 3, true), prepared("2", "", "b", 1, 0, false)},
       "a regular file has no data source"},
      {"directory size is not counted but refused", {prepared("1", "", "d", 2, kMax, false),
                                                      prepared("2", "", "f", 1, 1, true)},
       "an entry has an invalid id, parent, name or type"},
      {"no entries", {}, "the offer has no identity or entries"},
      {"two top-level files of one name", {prepared("1", "", "x", 1, 0, true), prepared("2", "", "x", 1, 0, true)},
       "an entry has an invalid id, parent, name or type"},
  };
  for (const auto& c : cases) {
    auto m = build_local_offer("upload-3", c.entries);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(m) << c.what << ": " << m.error();
    EXPECT_EQ(m->offer().transfer_id, "upload-3");
    EXPECT_EQ(m->offer().destination_directory, "");
    EXPECT_EQ(m->offer().total_size_bytes, c.total) << c.what;
    EXPECT_EQ(m->offer().entry_count, c.entries.size());
    EXPECT_EQ(m->entries().size(), c.entries.size());
  }
}

TEST(IndexFileSources, KeepsRegularFilesWithSourcesAndTheLaterOfOneId) {
  std::vector<PreparedEntry> entries = {prepared("1", "", "d", 2, 0, false), prepared("2", "1", "f", 1, 1, true),
                                        prepared("3", "", "g", 1, 1, false), prepared("2", "", "h", 1, 1, true)};
  // Taken before the entries are moved away, to tell the two sources under id "2" apart.
  const FileSource* later = entries[3].source.get();
  FileSources sources = index_file_sources(std::move(entries));
  // The directory and "g" have no source, and "f" and "h" share an id, so four entries leave one.
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources.at("2").get(), later);
}

// The source of the one regular file at `path`, as the walk makes it.
std::shared_ptr<FileSource> source_of(const std::string& path) {
  auto entries = prepare_file_entries({path}, data::DataLease(), [](const PreparedEntry&) {});
  EXPECT_TRUE(entries) << entries.error().message;
  // The returned pointer keeps the file open after the list of entries is gone.
  return entries ? entries->at(0).source : nullptr;
}

std::string text(const base::Bytes& b) { return std::string(b.as_string_view()); }

TEST(LocalFileSource, ReadsExactRangesOfTheOfferedFile) {
  testing::TempTree tree;
  auto source = source_of(tree.file("f.bin", "0123456789"));
  ASSERT_TRUE(source);
  EXPECT_EQ(text(*source->read_at(0, 10)), "0123456789");
  EXPECT_EQ(text(*source->read_at(3, 4)), "3456");
  // Offset 10 is the end of the file, and a length of 0 still fits there.
  auto empty = source->read_at(10, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // From offset 8 only 2 of the 10 bytes are left, 11 lies past the end, and UINT64_MAX plus 1
  // would wrap to 0 if the range were checked by adding.
  for (auto [offset, length] : std::vector<std::pair<std::uint64_t, std::size_t>>{{8, 3}, {11, 1}, {UINT64_MAX, 1}}) {
    auto past = source->read_at(offset, length);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, 14);
    EXPECT_EQ(past.error().message, "the file cannot be read");
  }
  EXPECT_EQ(text(*source->read_at(9, 1)), "9");  // still usable
}

TEST(LocalFileSource, RefusesAChangedFileButNotAReplacedName) {
  testing::TempTree tree;
  // The same size with a new time, and a new size.
  const std::string touched = tree.file("touched", "abc");
  const std::string grown = tree.file("grown", "abc");
  auto touched_source = source_of(touched);
  auto grown_source = source_of(grown);
  // Sets the modification time to 1000 seconds after the epoch; size and inode stay, so the time
  // alone gives the change away.
  timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(touched.c_str(), times), 0);
  std::ofstream(grown, std::ios::app) << "d";
  for (const auto& source : {touched_source, grown_source}) {
    // The second attempt shows that a refusal leaves the source usable and the answer the same.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = source->read_at(0, 3);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, 10);
      EXPECT_EQ(r.error().message, "the file changed since it was offered");
    }
  }

  // Another file renamed over the offered name: the open file is still the
  // one offered, and only it is read.
  const std::string kept = tree.file("kept", "original");
  auto kept_source = source_of(kept);
  // Both texts have 8 bytes, so the size could not tell the files apart. The rename changes only
  // what the name refers to: the open descriptor still refers to the first inode, whose size and
  // modification time are unchanged.
  std::filesystem::rename(tree.file("other", "replaced"), kept);
  EXPECT_EQ(text(*kept_source->read_at(0, 8)), "original");
}

}  // namespace
}  // namespace desktop::session::filetransfer
