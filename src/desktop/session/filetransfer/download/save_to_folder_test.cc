// End to end: a folder the agent stand-in offers, downloaded over the real
// transport pair (in-memory link) into a folder the user chose.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace desktop::session::filetransfer::download {
namespace {

namespace fs = std::filesystem;

// 100 MiB, or 104857600 bytes.
constexpr std::uint64_t kLargeFile = 100ull << 20;

// A fresh folder that is removed with everything in it at the end of the scope. mkdtemp replaces
// the X characters in place, which is why it is given the string's own writable buffer.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "save-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below `root`, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Folders are listed too, with a trailing slash and no content, so that an empty folder missing
  // from the copy shows up as a difference.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_all(e.path());
    if (e.is_directory()) out[fs::relative(e.path(), root).string() + "/"] = "";
  }
  return out;
}

// Repeats one patterned block of 65536 bytes and cuts the last write to fit: 262145 bytes are four
// blocks and a single byte. For size 0 the loop does not run, but opening the stream has already
// created the file.
void write_file(const fs::path& p, std::uint64_t size, char seed) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 31 + i / 251);
  for (std::uint64_t at = 0; at < size; at += block.size()) out.write(block.data(), std::min<std::uint64_t>(block.size(), size - at));
}

// The offered folder covers nested folders, an empty folder, an empty file, a large file and one
// that ends a byte past a multiple of 65536.
struct Offered {
  TempDir source;
  Offered() {
    fs::create_directories(source.path / "docs" / "deep" / "deeper");
    fs::create_directories(source.path / "empty-folder");
    write_file(source.path / "docs" / "deep" / "deeper" / "large.bin", kLargeFile, 3);
    write_file(source.path / "docs" / "notes.txt", 1000, 5);
    write_file(source.path / "docs" / "empty.txt", 0, 0);
    write_file(source.path / "top.bin", 262145, 9);
  }
};

// The first part saves the whole offer and compares it with its source; the second flips one byte
// on the way and expects the save to fail.
TEST(SaveToFolderTest, AnOfferedFolderLandsByteForByteAndAFlippedByteIsCaught) {
  Offered offered;
  {
    testing::DownloadFixture f;
    ASSERT_TRUE(f.agent.add_folder(offered.source.path));
    // Names a peer may send: they never steer where a file goes.
    f.agent.add_file("x1", "", "CON", "device");
    // Each backslash and the colon become an underscore, giving .._.._up_c directly in the chosen
    // folder. The reserved device name above gets an underscore in front, and the control
    // characters below are replaced one for one.
    f.agent.add_file("x2", "", "..\\..\\up:c", "separators");
    f.agent.add_file("x3", "", "tab\tbell\a", "control");
    f.start();
    auto offer = f.register_offer();
    TempDir dest;
    auto saved = f.run(save_offer_to_folder(offer, dest.path.string()));
    ASSERT_TRUE(saved) << saved.error().message;

    auto got = tree(dest.path);
    auto want = tree(offered.source.path);
    want["_CON"] = "device";
    want[".._.._up_c"] = "separators";
    want["tab_bell_"] = "control";
    // Equal counts together with the lookups below rule out extra files as well as missing ones.
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, bytes] : want) {
      ASSERT_TRUE(got.contains(path)) << path;
      // Compared as a plain condition so that a mismatch does not print file contents of up to 100
      // MiB.
      EXPECT_TRUE(got[path] == bytes) << path;
    }
    f.settle();
    auto seen = f.agent.seen();
    // The offer gets one result for all its files, and that result names every entry.
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_FALSE(seen.results[0].error);
    EXPECT_EQ(seen.results[0].file_ids.size(), f.agent.entries().size());
    EXPECT_EQ(seen.requests.size(), 1u);
    // The stored copies still count against the allowance after the save, because the offer is
    // held here.
    EXPECT_GE(f.table->storage().held(), kLargeFile);
    offer.reset();  // the temporary copies go with the offer
    EXPECT_EQ(f.table->storage().held(), 0u);
  }
  {
    testing::DownloadFixture f;
    ASSERT_TRUE(f.agent.add_folder(offered.source.path));
    std::string large_id;
    // The agent assigns the ids of a folder's entries, so the large file has to be found by its
    // name.
    for (const auto& e : f.agent.entries()) {
      if (e.name == "large.bin") large_id = e.file_id;
    }
    // The byte at 52428800 changes while the size stays right, so only the digest can reveal it.
    f.agent.faults().flip_byte_at[large_id] = kLargeFile / 2;
    f.start();
    auto offer = f.register_offer();
    TempDir dest;
    auto saved = f.run(save_offer_to_folder(offer, dest.path.string()));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, 15);
    EXPECT_EQ(saved.error().message, "the file digest does not match");
    // The target folder must not be left with a damaged file under its final name.
    EXPECT_FALSE(fs::exists(dest.path / "docs" / "deep" / "deeper" / "large.bin"));
    f.settle();
    auto seen = f.agent.seen();
    // A failed save also sends a single result, this time carrying the error.
    ASSERT_EQ(seen.results.size(), 1u);
    ASSERT_TRUE(seen.results[0].error);
    EXPECT_EQ(seen.results[0].error->message, "the file digest does not match");
  }
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
