/*
 * Runs the readers, the path decoder and the writers on literal texts. Only the last test needs
 * real files, made in a fresh folder under /tmp, since the file type comes from the file system.
 * Error texts are compared where it matters which check refused the input.
 */
#include "platform/xdnd/uri_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/xdnd/dropped_files.h"

namespace platform::xdnd {
namespace {

using Uris = std::vector<std::string>;

TEST(UriList, ReadsLinesAndSkipsCommentsAndBlankLines) {
  auto r = parse_uri_list("# from a file manager\r\nfile:///a%20b\r\n\r\nfile:///c\nhttps://x/y");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Uris{"file:///a%20b", "file:///c", "https://x/y"}));
  // The length, 9 + 2 + 1 bytes, is given because a string built from the pointer alone would stop
  // before the NUL.
  auto nul_end = parse_uri_list(std::string("file:///a\r\n\0", 12));
  ASSERT_TRUE(nul_end);
  EXPECT_EQ(*nul_end, Uris{"file:///a"});
}

TEST(UriList, RefusesMalformedAndOversizedLists) {
  for (std::string bad : std::vector<std::string>{"not a uri", "/plain/path", "file:///a b", "1file:///x", "file:///\x01"}) {
    EXPECT_FALSE(parse_uri_list(bad)) << bad;
  }
  std::string many;
  // Makes 10001 lines of 10 bytes, far below the byte limit, so the count is what fails.
  for (std::size_t i = 0; i <= kMaxUris; ++i) many += "file:///x\n";
  EXPECT_EQ(parse_uri_list(many).error(), "the URI list has too many entries");
  // All '#', so without the size check this would pass as one comment line.
  EXPECT_EQ(parse_uri_list(std::string(kMaxUriListBytes + 1, '#')).error(), "the URI list is too long");
  EXPECT_EQ(parse_uri_list("file:///" + std::string(kMaxUriBytes, 'a')).error(), "a URI of the list is too long");
}

TEST(GnomeCopiedFiles, OperationLineThenUris) {
  auto copy = parse_gnome_copied_files("copy\nfile:///a\nfile:///b");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->cut);
  EXPECT_EQ(copy->uris, (Uris{"file:///a", "file:///b"}));
  auto cut = parse_gnome_copied_files("cut\nfile:///a\n");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  // An empty text has no line at all and "move" is an unknown operation; both give the same error.
  EXPECT_EQ(parse_gnome_copied_files("").error(), "the copied files name no operation");
  EXPECT_EQ(parse_gnome_copied_files("move\nfile:///a").error(), "the copied files name no operation");
  EXPECT_EQ(format_gnome_copied_files({"file:///a", "file:///b"}), "copy\nfile:///a\nfile:///b");
}

TEST(FileUris, OnlyLocalFilesGiveAPath) {
  struct Case {
    const char* uri;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE://LocalHost/tmp/x", "/tmp/x"},
      {"file://here/tmp/%E4%BD%A0", "/tmp/\xE4\xBD\xA0"},
      {"file:/tmp/short", "/tmp/short"},
      {"file://elsewhere/tmp/x", nullptr},
      {"smb://here/share/x", nullptr},
      {"file:///tmp/%00x", nullptr},
      {"file:///tmp/%zz", nullptr},
      {"file:///tmp/x%2", nullptr},
      {"file:///tmp/x?y", nullptr},
      {"file://here", nullptr},
      {"file:relative", nullptr},
  };
  for (const auto& c : cases) {
    auto r = local_path_from_uri(c.uri, "here");
    if (c.path) {
      ASSERT_TRUE(r) << c.uri << ": " << r.error();
      EXPECT_EQ(*r, c.path) << c.uri;
    } else {
      EXPECT_FALSE(r) << c.uri;
    }
  }
  EXPECT_EQ(local_path_from_uri("file://elsewhere/x", "here").error(), "the file is not on this machine");
}

TEST(FileUris, EncodingRoundTrips) {
  // Holds characters that change a URI's meaning when left plain: '%' starts an escape, '#' a
  // fragment and '?' a query.
  std::string path = "/tmp/a b/%/\xE4\xBD\xA0#?";
  auto uri = file_uri_from_path(path);
  EXPECT_EQ(uri, "file:///tmp/a%20b/%25/%E4%BD%A0%23%3F");
  auto list = parse_uri_list(format_uri_list({uri, uri}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(local_path_from_uri((*list)[0], ""), path);
}

TEST(DroppedFiles, OnlyFilesAndFoldersOfThisMachine) {
  char tmpl[] = "/tmp/xdnd-drop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/file.txt") << "x";
  // The link leads to a regular file, so it is refused only because lstat looks at the link
  // itself.
  ASSERT_EQ(symlink((dir + "/file.txt").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);

  auto got = local_files_and_folders({file_uri_from_path(dir + "/file.txt"), file_uri_from_path(dir + "/link"),
                                  file_uri_from_path(dir + "/sub"), file_uri_from_path(dir + "/missing"),
                                  "file://elsewhere" + dir + "/file.txt", "https://x/file.txt",
                                  "file://localhost" + dir + "/file.txt"},
                                 "here");
  EXPECT_EQ(got.paths, (Uris{dir + "/file.txt", dir + "/sub", dir + "/file.txt"}));
  // These are the link, the missing path, the other host and the https URI; the file named twice
  // is kept twice, as duplicates are not merged.
  EXPECT_EQ(got.refused, 4u);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace platform::xdnd
