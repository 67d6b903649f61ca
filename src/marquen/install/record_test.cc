/*
 * Checks the record's reading and validation, the search for the installation root and the pinning
 * of parent directories. The installation tests build a small tree under /tmp, spoil one part at a
 * time and compare the exact text that comes back. The record tests need no files and work on JSON
 * text and changed copies of one valid record.
 */
#include "marquen/install/record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace marquen::install {
namespace {

namespace fs = std::filesystem;

// The argument is appended after `sequence` and replaces nothing, so it must begin with a comma.
// Naming a member that is already there gives a duplicate.
std::string record_json(const std::string& members_override = "") {
  std::string base =
      R"({"product":"norla-desktop/linux","installation_id":"01234567-89ab-cdef-0123-456789abcdef",)"
      R"("target":{"os":"linux","arch":"x86_64"},"channel":"stable","current":"0.1.4",)"
      R"("previous":null,"pending":false,"sequence":3)";
  return base + members_override + "}";
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Lays out a root with version 0.1.4, its record and a launcher. The client's own file is left out
// because find_installation judges only its path.
class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/installation-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ / "root";
    fs::create_directories(root_ / "versions" / "0.1.4");
    write(root_ / "installation.json", record_json());
    write(root_ / kLauncherName, "#!/bin/sh\n");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Folds the three outcomes into one string: the error's text, "none", or "root " and the path.
  std::string find_error(const fs::path& exe) {
    auto found = find_installation(exe);
    if (!found) return found.error();
    return *found ? "root " + found->value().string() : "none";
  }
  fs::path exe(const std::string& version = "0.1.4") { return root_ / "versions" / version / kClientName; }

  fs::path base_, root_;
};

TEST_F(InstallationTest, FindsTheRootOfTheRunningVersion) {
  EXPECT_EQ(find_error(exe()), "root " + root_.string());
}

// Names are compared byte for byte, so another case means "none" even where the folder exists. The
// relative path has the right names but nothing above "versions", which is an error instead.
TEST_F(InstallationTest, NamesThatDifferOnlyInCaseAreNoInstallation) {
  EXPECT_EQ(find_error(root_ / "versions" / "0.1.4" / "Marquen-Norla-Desktop"), "none");
  fs::create_directories(root_ / "Versions" / "0.1.4");
  EXPECT_EQ(find_error(root_ / "Versions" / "0.1.4" / kClientName), "none");
  EXPECT_EQ(find_error(fs::path("versions/0.1.4") / kClientName), "版本目录没有安装根");
}

TEST_F(InstallationTest, RefusesLinksAndMisplacedKinds) {
  // The linked path resolves to a complete installation; it is refused because the root itself is
  // the link.
  fs::create_symlink(root_, base_ / "linked");
  EXPECT_EQ(find_error(base_ / "linked" / "versions" / "0.1.4" / kClientName),
            "an installation path is a symbolic link");

  fs::remove(root_ / "installation.json");
  EXPECT_EQ(find_error(exe()), "No such file or directory");
  fs::create_directory(root_ / "installation.json");
  EXPECT_EQ(find_error(exe()), "an installation file is not a regular file");
  // A valid record is put back so that the search gets as far as the launcher, which it checks
  // last.
  fs::remove(root_ / "installation.json");
  write(root_ / "installation.json", record_json());

  fs::remove(root_ / kLauncherName);
  EXPECT_EQ(find_error(exe()), "No such file or directory");
}

TEST_F(InstallationTest, TheRunningVersionMustBeTheCurrentOne) {
  // The folder has to exist, or the search would fail on it before comparing versions.
  fs::create_directories(root_ / "versions" / "0.1.5");
  EXPECT_EQ(find_error(exe("0.1.5")), "运行版本与安装记录不一致");
}

TEST(InstallationRecordTest, ReadingAndValidationInOrder) {
  struct Case {
    std::string json;
    std::string error;  // empty: valid
  };
  // The valid cases cover an unknown member, an id in braces, and `previous` and `failed` left
  // out. The others fail in reading, before validate_record is reached.
  const Case cases[] = {
      {record_json(), ""},
      {record_json(R"(,"extra":1,"failed":"0.1.3")"), ""},
      {R"({"product":"norla-desktop/linux","installation_id":"{01234567-89ab-cdef-0123-456789abcdef}",)"
       R"("target":{"os":"linux","arch":"x86_64"},"channel":"rc","current":"0.1.4","pending":true,"sequence":0})",
       ""},
      {record_json(R"(,"channel":"rc")"), "duplicate field `channel`"},
      {R"({"product":"norla-desktop/linux","installation_id":"01234567-89ab-cdef-0123-456789abcdef",)"
       R"("target":{"os":"linux","arch":"x86_64"},"channel":"stable","current":"0.1.4","sequence":3})",
       "missing field `pending`"},
      {R"({"product":"norla-desktop/linux","installation_id":"0123","target":{"os":"linux","arch":"x86_64"},)"
       R"("channel":"stable","current":"0.1.4","pending":false,"sequence":3})",
       "UUID parsing failed: "},
  };
  for (const Case& c : cases) {
    auto record = read_record(c.json);
    std::string got = record ? "" : record.error();
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.json;
      if (record) EXPECT_TRUE(validate_record(*record, running_target())) << c.json;
    } else {
      // Only the beginning is compared, as the reader's message goes on with its position.
      EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.json;
    }
  }

  // The sample names linux on x86_64, so the valid cases here and above hold only where
  // running_target() says the same.
  Record r = *read_record(record_json());
  auto validation = [&](auto change) {
    Record copy = r;
    change(copy);
    auto ok = validate_record(copy, running_target());
    return ok ? std::string() : ok.error();
  };
  EXPECT_EQ(validation([](Record& x) { x.channel = "beta"; }), "unknown installation channel");
  // With two faults at once, the product is reported and not the channel.
  EXPECT_EQ(validation([](Record& x) {
              x.channel = "beta";
              x.product = "norla-desktop/mac";
            }),
            "the installation belongs to another product or target");
  EXPECT_EQ(validation([](Record& x) { x.target.arch = "arm64"; }),
            "the installation belongs to another product or target");
  // A leading zero, too few parts, too many, a suffix other than rc, and a leading zero in the rc
  // number. Putting them in `failed` shows that the optional versions are judged too.
  for (const char* v : {"01.2.3", "1.2", "1.2.3.4", "1.2.3-beta.1", "1.2.3-rc.01"}) {
    EXPECT_EQ(validation([&](Record& x) { x.failed = v; }), "an installation version is not canonical") << v;
  }
  EXPECT_EQ(*read_record(write_record(r)), r) << write_record(r);
}

// setup.exe is never created, since only its parents are opened. The path through "link" leads to
// a real directory and is still refused.
TEST(PinParentDirectoriesTest, HoldsEveryDirectoryAndRefusesLinks) {
  char tmpl[] = "/tmp/pins-XXXXXX";
  fs::path base = mkdtemp(tmpl);
  fs::create_directories(base / "a" / "b");
  fs::create_directory_symlink(base / "a", base / "link");

  auto pins = pin_parent_directories(base / "a" / "b" / "setup.exe");
  ASSERT_TRUE(pins) << pins.error();
  EXPECT_EQ(pins->size(), 5u);  // "/", "tmp", "pins-…", "a", "b"

  auto error = [](const fs::path& p) {
    auto r = pin_parent_directories(p);
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(error(base / "link" / "b" / "setup.exe"), "客户端路径包含非普通目录或重解析点");
  EXPECT_EQ(error("relative/setup.exe"), "客户端路径必须为绝对路径");
  EXPECT_EQ(error("setup.exe"), "客户端路径没有父目录");
  fs::remove_all(base);
}

}  // namespace
}  // namespace marquen::install
