/*
 * Runs the real opener code against a shell script named xdg-open that is placed first on PATH.
 * The script writes what it received into files in a temporary directory, and the tests compare
 * those files with what was passed in. Other tests make the script fail, or leave it out, and
 * check the error returned and the event logged. PATH belongs to the whole process, so the fixture
 * saves it and puts it back after each test.
 */
#include "platform/browser/browser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::testing::TestRuntime;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts a stand-in "xdg-open" first on PATH that records its arguments and
// open descriptors, then exits with `status`.
struct FakeOpener : ::testing::Test {
  fs::path dir;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  TestRuntime rt;

  void SetUp() override {
    char tmpl[] = "/tmp/xdg-open-test-XXXXXX";
    dir = mkdtemp(tmpl);
    // The system directories stay on PATH because the script itself runs `ls`.
    setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  // The script writes its argument count and first argument to "args". With status 0 it then
  // becomes `ls`, which lists its own open descriptors into "fds"; with another status it writes
  // two lines to standard error and exits with that status.
  void install(int status) {
    fs::path script = dir / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$#\" \"$1\" > '" << (dir / "args").string() << "'\n"
                          << "[ " << status << " = 0 ] && exec ls /proc/self/fd > '" << (dir / "fds").string()
                          << "'\n"
                          << "echo 'a line before' >&2\n"
                          << "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  base::Result<void, std::string> open(std::string url) {
    return rt.run(system_browser()->open(std::move(url)), TestRuntime::Time::frozen).value();
  }
};

TEST_F(FakeOpener, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  install(0);
  int opened = ::open("/dev/null", O_RDONLY);
  // Without close-on-exec this descriptor would survive into the opener unless the spawn closes it
  // explicitly.
  int leaked = ::dup2(opened, 50);  // no close-on-exec
  ::close(opened);
  // A shell that evaluated this would run `touch` and leave a file named "pwned" in the working
  // directory, which is looked for below.
  const std::string url = "https://id.example.com/auth?a=$(touch${IFS}pwned);b=`id`&c='\"";
  auto r = open(url);
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(slurp(dir / "args"), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  std::stringstream fds(slurp(dir / "fds"));
  std::string fd;
  int seen = 0;
  while (fds >> fd) {
    ++seen;
    EXPECT_NE(fd, std::to_string(leaked)) << "the opener inherited our descriptor";
  }
  // Standard input, output and error are at least three; the count keeps an empty list from
  // passing the loop unnoticed.
  EXPECT_GE(seen, 3);
}

TEST_F(FakeOpener, OnlyWebAddressesAreOpened) {
  install(0);
  // In turn: two other schemes, no colon at all, no "//" after the colon, a blank, and a newline.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-e", "https:no-slashes",
                          "https://a b/", "https://a/\n"}) {
    auto r = open(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "only http and https addresses are opened");
  }
  // The script would have created this file, so its absence shows that the opener was not run for
  // the refused addresses.
  EXPECT_FALSE(fs::exists(dir / "args"));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(open("HTTP://127.0.0.1:1/x").has_value());
}

TEST_F(FakeOpener, ReportsAnOpenerThatFailsAndLogsWhatItSaid) {
  base::testing::LogCapture log(base::log::Level::warn);
  install(3);
  auto r = open("https://id.example.com/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "xdg-open exited with status 3");
  auto folder = rt.run(open_folder(dir), TestRuntime::Time::frozen).value();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "xdg-open exited with status 3");
  // The script overwrites "args" on each run, so this is the folder's call and no longer the
  // address's.
  EXPECT_EQ(slurp(dir / "args"), "1\n" + dir.string() + "\n");
  auto events = log.events();
  // One event for the address and one for the folder, as both go through the same runner.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "the system did not open the address");
  EXPECT_EQ(events[0].text("error"), "xdg-open exited with status 3");
  EXPECT_EQ(events[0].text("output"),
            "a line before\nxdg-open: no method available for opening 'https://id.example.com/'");
}

TEST_F(FakeOpener, ReportsAMissingOpener) {
  // Only the fixture's directory is searched now, and no script was installed in it.
  setenv("PATH", dir.c_str(), 1);
  auto r = open("https://id.example.com/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "xdg-open cannot be started: No such file or directory");
}

}  // namespace
}  // namespace platform
