/*
 * Checks name reduction and the folder writer against real temporary directories. Each writer test
 * builds manifest entries and finished contents, hands them to a writer opened on a fresh folder,
 * and then looks on disk under the relative path it got back. A second folder outside the chosen
 * one acts as a witness: it has to stay empty whatever the names or links say.
 */
#include "desktop/session/filetransfer/download/folder_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace desktop::session::filetransfer::download {
namespace {

namespace fs = std::filesystem;

// A fresh directory that is removed with everything in it. Locals are destroyed in reverse order,
// so a writer declared after its TempDir closes its descriptors before the directory goes.
// remove_all deletes a symbolic link itself, not what it points to.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer of its own.
    std::string t = (fs::temp_directory_path() / "folder-writer-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

pb::FileEntry entry(std::string id, std::string parent, std::string name, pb::FileEntryType type) {
  pb::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = std::move(name);
  e.type = type;
  return e;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty input skips the write, so finish is also exercised on a file that never received a chunk.
SharedContent content_of(const std::string& bytes) {
  StoredFile f;
  if (!bytes.empty()) {
    EXPECT_TRUE(f.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  return *f.finish();
}

// Replacement goes byte by byte, and only trailing dots are trimmed: "../../etc/passwd" keeps its
// inner dots, and "C:\Windows" gets two underscores, one for the colon and one for the backslash.
// "con$" stays as it is because only CONIN$ and CONOUT$ are on the list.
TEST(SafeLocalNameTest, PeerNamesBecomeOneHarmlessComponent) {
  struct Case {
    std::string peer, local;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"...", "_"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\..\\b", "a_.._b"},
      {"C:\\Windows", "C__Windows"},
      {"C:", "C_"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1 .log", "_Com1 .log"},
      {"LPT9", "_LPT9"},
      {"COM10", "COM10"},
      {"con$", "con$"},
      {"tab\there\x01\x7f", "tab_here__"},
      {"new\nline", "new_line"},
      {"trailing. . ", "trailing"},
      {".hidden", ".hidden"},
      {"ask?<>|*\"", "ask______"},
      {"名前.txt", "名前.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_local_name(c.peer), c.local) << c.peer;

  std::string long_name;
  // Each character takes two bytes, so byte 255 is the second half of the 128th. The cut steps
  // back to 254, which is 127 whole characters.
  for (int i = 0; i < 200; ++i) long_name += "é";  // 400 bytes
  const std::string cut = safe_local_name(long_name);
  EXPECT_EQ(cut.size(), 254u);  // 255 would split a character
  EXPECT_EQ(cut, long_name.substr(0, 254));
}

TEST(FolderWriterTest, HostileNamesStayInsideTheChosenFolder) {
  TempDir outside;
  TempDir dest;
  auto writer = FolderWriter::open(dest.path().string());
  ASSERT_TRUE(writer);

  const std::string hostile[] = {"..", "../escape", "/tmp/abs", "C:\\x", "NUL", "a\x01", "."};
  // Numbers both the ids and the contents, so each file can be told from the others by its bytes.
  int n = 0;
  for (const auto& name : hostile) {
    auto placed = writer->add_file(entry("f" + std::to_string(n), "", name, pb::FileEntryType::File),
                                   *content_of("data" + std::to_string(n)));
    ASSERT_TRUE(placed) << name;
    EXPECT_EQ(placed->find('/'), std::string::npos) << *placed;
    EXPECT_EQ(read_all(dest.path() / *placed), "data" + std::to_string(n));
    ++n;
  }
  // ".." and "." both map to "_": the second one gets a free name.
  EXPECT_TRUE(fs::exists(dest.path() / "_"));
  EXPECT_TRUE(fs::exists(dest.path() / "_ (2)"));
  // All seven names land directly in the chosen folder. Had one file replaced another, the count
  // would fall short.
  std::size_t inside = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) inside += e.is_regular_file();
  EXPECT_EQ(inside, std::size(hostile));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // This is where "../escape" would end up if the name were used as a path.
  EXPECT_FALSE(fs::exists(dest.path().parent_path() / "escape"));
}

TEST(FolderWriterTest, NestedFoldersAndExistingNamesAreNeverReplacedOrFollowed) {
  TempDir outside;
  TempDir dest;
  { std::ofstream(dest.path() / "a.txt") << "mine"; }
  // The name "docs" is taken by a link that leads outside. If the writer followed it, "inner" and
  // "deep.bin" would appear in `outside`, which the later is_empty check would catch.
  fs::create_directory_symlink(outside.path(), dest.path() / "docs");

  auto writer = FolderWriter::open(dest.path().string());
  ASSERT_TRUE(writer);
  auto dir = writer->add_directory(entry("d", "", "docs", pb::FileEntryType::Directory));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "docs (2)");
  // The parent is found by its id "d", not by its name, so the child goes into "docs (2)" although
  // the peer called the folder "docs".
  auto inner = writer->add_directory(entry("d2", "d", "inner", pb::FileEntryType::Directory));
  ASSERT_TRUE(inner);
  auto deep = writer->add_file(entry("f1", "d2", "deep.bin", pb::FileEntryType::File),
                               *content_of(std::string(200000, 'z')));
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, "docs (2)/inner/deep.bin");
  EXPECT_EQ(read_all(dest.path() / *deep), std::string(200000, 'z'));

  auto empty = writer->add_file(entry("f2", "d", "empty", pb::FileEntryType::File), *content_of(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(dest.path() / *empty), 0u);

  // The suffix goes before the extension, and the file that was there first keeps its bytes.
  auto clash = writer->add_file(entry("f3", "", "a.txt", pb::FileEntryType::File), *content_of("theirs"));
  ASSERT_TRUE(clash);
  EXPECT_EQ(*clash, "a (2).txt");
  EXPECT_EQ(read_all(dest.path() / "a.txt"), "mine");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A verified file gets one name; writing it again copies its bytes.
  auto once = content_of("twice");
  auto first = writer->add_file(entry("f5", "", "one", pb::FileEntryType::File), *once);
  auto second = writer->add_file(entry("f6", "", "two", pb::FileEntryType::File), *once);
  ASSERT_TRUE(first && second);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((dest.path() / *first).c_str(), &a), 0);
  ASSERT_EQ(::stat((dest.path() / *second).c_str(), &b), 0);
  // Both files exist at this point, so different inode numbers prove that the second is a file of
  // its own and not another link to the first.
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(read_all(dest.path() / *second), "twice");
  EXPECT_EQ(a.st_mode & 0777, 0644u);

  // No folder with this id was ever added, so the lookup fails before anything is created.
  auto orphan = writer->add_file(entry("f4", "nowhere", "x", pb::FileEntryType::File), *content_of("x"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "the entry's folder was not written");
}

TEST(FolderWriterTest, AFolderThatIsNotOneIsRefused) {
  TempDir dest;
  { std::ofstream(dest.path() / "file") << "x"; }
  // O_DIRECTORY makes the open fail for a regular file just as it fails for a missing path, and
  // both give the same message.
  for (const auto& p : {dest.path() / "file", dest.path() / "missing"}) {
    auto w = FolderWriter::open(p.string());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "the destination folder cannot be opened");
  }
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
