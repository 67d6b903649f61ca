/*
 * Runs the registration against a temporary data folder and reads back the files it wrote. One
 * folder serves the whole sequence, so each step starts from the entry the previous one left.
 */
#include "marquen/install/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace marquen::install {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

TEST(ShellIdentityTest, WritesEntryAndIconButNeverAnotherProgramsEntry) {
  char tmpl[] = "/tmp/identity-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  const fs::path entry = data / "applications" / "net.marquen.norla-desktop.desktop";

  ASSERT_TRUE(register_shell_identity(data, "/opt/my \"apps\"/marquen-norla", "<svg/>"));
  std::string text = slurp(entry);
  // Without the C++ escapes the file holds \\" before and after apps: the quote was escaped for
  // the command line, then its backslash was doubled for the key file.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"apps\\\\\"/marquen-norla\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("StartupWMClass=marquen-norla-desktop\n"), std::string::npos);
  EXPECT_NE(text.find("Icon=net.marquen.norla-desktop\n"), std::string::npos);
  EXPECT_EQ(slurp(data / "icons/hicolor/scalable/apps/net.marquen.norla-desktop.svg"), "<svg/>");

  // Our own entry is refreshed; a foreign one of the same name stays.
  ASSERT_TRUE(register_shell_identity(data, "/opt/b/marquen-norla", "<svg/>"));
  EXPECT_NE(slurp(entry).find("Exec=\"/opt/b/marquen-norla\""), std::string::npos);
  // A "%" in the path is no field code.
  ASSERT_TRUE(register_shell_identity(data, "/opt/100%u/marquen-norla", "<svg/>"));
  EXPECT_NE(slurp(entry).find("Exec=\"/opt/100%%u/marquen-norla\"\n"), std::string::npos) << slurp(entry);
  // Truncating drops the owner line, which makes the entry foreign to the next call.
  std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nName=Someone else\n";
  auto refused = register_shell_identity(data, "/opt/c/marquen-norla", "<svg/>");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不覆盖其它应用的快捷方式");
  EXPECT_EQ(slurp(entry), "[Desktop Entry]\nName=Someone else\n");
  // A single file in the folder shows that no temporary one stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "applications"), fs::directory_iterator()), 1);
  fs::remove_all(data);
}

}  // namespace
}  // namespace marquen::install
