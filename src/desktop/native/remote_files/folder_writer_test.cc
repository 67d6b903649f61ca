/*
 * Tests on the real file system that a tree offered by a peer lands below the chosen folder, under
 * local names that cannot lead out of it. Entries refer to their folder by id, so add_directory()
 * has to come before anything placed inside. Files go through begin_file(), write() and
 * name_file(), which the add_file() helper runs in that order. Results are read back from disk,
 * and an `outside` folder, in some tests the target of a planted link, has to stay empty.
 */
#include "desktop/native/remote_files/folder_writer.h"

#include "desktop/native/remote_files/local_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace desktop::native {
namespace {

namespace fs = std::filesystem;

// A directory of its own for each use, removed with its contents at the end of the scope. Links
// inside are removed without touching what they point to.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "folder-writer-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs the string's writable buffer.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An empty `parent` means the chosen folder itself; otherwise it is the id of a directory entry
// added earlier.
fv1::FileEntry entry(std::string id, std::string parent, std::string name, fv1::FileEntryType type) {
  fv1::FileEntry e;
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

// A whole file through the writer, in pieces as the reads give them.
base::Result<std::string, Status> add_file(FolderWriter& writer, const fv1::FileEntry& e, const std::string& bytes) {
  auto file = writer.begin_file(e);
  if (!file) return base::make_unexpected(file.error());
  // Empty content makes no write at all, yet the file is still begun and named.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    auto piece = std::string_view(bytes).substr(at, 65536);
    auto wrote = file->write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    if (!wrote) return base::make_unexpected(wrote.error());
  }
  // The file gets its name only here, after the last piece, and the result is its path relative to
  // the chosen folder.
  return writer.name_file(std::move(*file));
}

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
  // The table pins down the rules: separators, colons, wildcards and control bytes become '_',
  // trailing dots and spaces go, and an empty result becomes '_'. Device names are matched without
  // regard to case or extension and get a leading '_', while COM10 and con$ stay as they are.
  for (const auto& c : cases) EXPECT_EQ(safe_local_name(c.peer), c.local) << c.peer;

  std::string long_name;
  // Each é is two bytes, so 127 of them fill 254 bytes and the next would need 256.
  for (int i = 0; i < 200; ++i) long_name += "é";  // 400 bytes
  const std::string cut = safe_local_name(long_name);
  EXPECT_EQ(cut.size(), 254u);  // 255 would split a character
  EXPECT_EQ(cut, long_name.substr(0, 254));

  // Past 255 bytes the cut comes first: what it leaves is still checked.
  const Case cut_cases[] = {
      {std::string(254, 'a') + ".x", std::string(254, 'a')},
      {"..." + std::string(300, '\x80'), "_"},
      {"CON\xc3" + std::string(300, '\x80'), "_CON"},
      {std::string(300, '\x80'), "_"},
  };
  // Cutting 254 letters and ".x" to 255 bytes leaves a trailing dot, which then has to go. In the
  // others, cutting at a character boundary leaves "...", "CON" or nothing, and each of these
  // still needs replacing.
  for (const auto& c : cut_cases) EXPECT_EQ(safe_local_name(c.peer), c.local) << c.peer.substr(0, 8);
}

TEST(FolderWriterTest, HostileNamesStayInsideTheChosenFolder) {
  TempDir outside;
  TempDir dest;
  auto writer = FolderWriter::open(dest.path().string());
  ASSERT_TRUE(writer);

  const std::string hostile[] = {"..", "../escape", "/tmp/abs", "C:\\x", "NUL", "a\x01", "."};
  int n = 0;
  for (const auto& name : hostile) {
    // Each file has its own id and content, so one written over another shows up when read back.
    auto placed = add_file(*writer, entry("f" + std::to_string(n), "", name, fv1::FileEntryType::File),
                           "data" + std::to_string(n));
    ASSERT_TRUE(placed) << name;
    EXPECT_EQ(placed->find('/'), std::string::npos) << *placed;
    EXPECT_EQ(read_all(dest.path() / *placed), "data" + std::to_string(n));
    ++n;
  }
  // ".." and "." both map to "_": the second one gets a free name.
  EXPECT_TRUE(fs::exists(dest.path() / "_"));
  // The number is added after the second file's name has already been turned into "_".
  EXPECT_TRUE(fs::exists(dest.path() / "_ (2)"));
  std::size_t inside = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) inside += e.is_regular_file();
  // Counting all regular files also catches one that landed in a subfolder or is left over.
  EXPECT_EQ(inside, std::size(hostile));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // This is where "../escape" would lead if it were used as a path.
  EXPECT_FALSE(fs::exists(dest.path().parent_path() / "escape"));
}

TEST(FolderWriterTest, NestedFoldersAndExistingNamesAreNeverReplacedOrFollowed) {
  TempDir outside;
  TempDir dest;
  { std::ofstream(dest.path() / "a.txt") << "mine"; }
  // The link has the name of a folder the peer is about to offer; following it would put the files
  // in `outside`.
  fs::create_directory_symlink(outside.path(), dest.path() / "docs");

  auto writer = FolderWriter::open(dest.path().string());
  ASSERT_TRUE(writer);
  auto dir = writer->add_directory(entry("d", "", "docs", fv1::FileEntryType::Directory));
  ASSERT_TRUE(dir);
  // The name is taken by the link, so a new folder is made beside it.
  EXPECT_EQ(*dir, "docs (2)");
  // The parent is found by its id "d", so this lands in "docs (2)", the name that was really used,
  // and not behind the link.
  auto inner = writer->add_directory(entry("d2", "d", "inner", fv1::FileEntryType::Directory));
  ASSERT_TRUE(inner);
  // 200000 bytes take four writes: three of 65536 and one of 3392.
  auto deep = add_file(*writer, entry("f1", "d2", "deep.bin", fv1::FileEntryType::File), std::string(200000, 'z'));
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, "docs (2)/inner/deep.bin");
  EXPECT_EQ(read_all(dest.path() / *deep), std::string(200000, 'z'));

  auto empty = add_file(*writer, entry("f2", "d", "empty", fv1::FileEntryType::File), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(dest.path() / *empty), 0u);

  auto clash = add_file(*writer, entry("f3", "", "a.txt", fv1::FileEntryType::File), "theirs");
  ASSERT_TRUE(clash);
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(*clash, "a (2).txt");
  EXPECT_EQ(read_all(dest.path() / "a.txt"), "mine");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A file never finished leaves no name behind.
  {
    auto unfinished = writer->begin_file(entry("f5", "", "half", fv1::FileEntryType::File));
    ASSERT_TRUE(unfinished);
    ASSERT_TRUE(unfinished->write({reinterpret_cast<const std::uint8_t*>("half"), 4}));
  }
  EXPECT_FALSE(fs::exists(dest.path() / "half"));
  struct stat st {};
  ASSERT_EQ(::stat((dest.path() / *clash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An unknown parent id is an error; the file is not put at the top instead.
  auto orphan = add_file(*writer, entry("f4", "nowhere", "x", fv1::FileEntryType::File), "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "the entry's folder was not written");
}

// A peer offering a thousand folders (here each with a name taken a
// thousand times over) and then a file in each, in any order: the writer
// holds no descriptor per folder, and a swapped-in link is still refused.
TEST(FolderWriterTest, ThousandsOfFoldersCostNoDescriptorsAndCollidingNamesStayCheap) {
  TempDir dest;
  TempDir outside;
  // Listing /proc/self/fd opens a descriptor itself, but that one is in each of the counts and
  // cancels out.
  const auto before = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  auto writer = FolderWriter::open(dest.path().string());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_directory(entry("top", "", "top", fv1::FileEntryType::Directory)));
  for (int i = 0; i < 1000; ++i) {
    auto made = writer->add_directory(entry("d" + std::to_string(i), "top", "same", fv1::FileEntryType::Directory));
    ASSERT_TRUE(made) << i;
    // All have the same peer name, so the number follows the order of adding: i = 2 becomes "same
    // (3)".
    EXPECT_EQ(*made, "top/" + numbered_name("same", i + 1));
  }
  const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  // A small fixed allowance; one descriptor for each folder would exceed it by far.
  EXPECT_LE(open_now, before + 3);
  // Out of order on purpose, so the writer has to find each folder again by its id.
  for (int i : {999, 0, 500, 1}) {
    auto placed = add_file(*writer, entry("f" + std::to_string(i), "d" + std::to_string(i), "a", fv1::FileEntryType::File),
                           std::to_string(i));
    ASSERT_TRUE(placed);
    EXPECT_EQ(read_all(dest.path() / *placed), std::to_string(i));
  }
  // "same (3)" is the folder of id "d2". Replacing it with a link after it was made shows that the
  // folder is checked again when a file is begun, not just when it was created.
  fs::remove(dest.path() / "top" / "same (3)");
  fs::create_directory_symlink(outside.path(), dest.path() / "top" / "same (3)");
  EXPECT_FALSE(add_file(*writer, entry("f2", "d2", "a", fv1::FileEntryType::File), "x"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_LE(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), before + 3);
}

TEST(FolderWriterTest, AFolderThatIsNotOneOrIsReachedThroughALinkIsRefused) {
  TempDir dest;
  { std::ofstream(dest.path() / "file") << "x"; }
  fs::create_directory(dest.path() / "real");
  fs::create_directory_symlink(dest.path() / "real", dest.path() / "link");
  // A plain file, a missing path, a link to a real folder, a path through "..", and a relative
  // path all fail with the same message.
  for (const auto& p : {dest.path() / "file", dest.path() / "missing", dest.path() / "link",
                        dest.path() / "real" / ".." / "real", fs::path("relative")}) {
    auto w = FolderWriter::open(p.string());
    ASSERT_FALSE(w) << p;
    EXPECT_EQ(w.error().message, "the destination folder cannot be opened");
  }
  // The same folder opens when named directly, so the refusals above come from how it was reached.
  EXPECT_TRUE(FolderWriter::open((dest.path() / "real").string()));
}

TEST(FolderWriterTest, FreshFoldersArePrivateAndBelowAPrivateRoot) {
  TempDir home;
  // Not created here: the first fresh_below() has to make the root itself.
  const auto root = home.path() / "cache";
  auto a = FolderWriter::fresh_below(root.string());
  auto b = FolderWriter::fresh_below(root.string());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(fs::path(a->path()).parent_path(), root);
  EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Group read access on the root is enough for a refusal, and the root is checked on each call,
  // not only when it is made.
  fs::permissions(root, fs::perms::group_read, fs::perm_options::add);
  auto open = FolderWriter::fresh_below(root.string());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "the file cache is not private");
}

}  // namespace
}  // namespace desktop::native
