// The norla-standins command as a user runs it: it says where everything is,
// serves until interrupted, and stops cleanly.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "base/base64.h"

namespace {

using namespace std::chrono_literals;

// Cuts each line at its first '=', so a value may hold more of them, as padded base64 does:
// "k=ab==" gives "k" the value "ab==". Lines without '=' are dropped, and a repeated name keeps
// its last value.
std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(NorlaStandinsTest, PrintsWhereTheStandInsAreAndStopsOnInterrupt) {
  app::testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  app::testing::Process p(NORLA_STANDINS, {"--ca-file", ca.string(), "--close-after-hello", "7:x"}, {}, dir.path(),
                          "standins");
  ASSERT_GT(p.pid(), 0);
  // The output is read once, right after this wait, so the other lines checked below have to be
  // printed before machine_key.
  ASSERT_TRUE(app::testing::wait_for_text(dir.path() / "standins.out", "machine_key=", 20s)) << p.err();

  auto lines = lines_of(p.out());
  // operator[] yields an empty string for a missing name, so a line that was not printed fails its
  // check here.
  EXPECT_TRUE(lines["service_url"].starts_with("https://127.0.0.1:")) << p.out();
  EXPECT_EQ(lines["ca_file"], ca.string());
  EXPECT_NE(app::testing::read_text(ca).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_FALSE(lines["session_id"].empty());
  EXPECT_EQ(lines["desktop"], "on");
  auto key = base::decode_base64(lines["machine_key"]);
  // Asserted, not expected, because the next line dereferences the result.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);

  p.signal(SIGINT);
  // An exit status of 0 shows that the command handled SIGINT and returned normally.
  EXPECT_EQ(p.wait(20s), 0) << p.err();
}

TEST(NorlaStandinsTest, StopsWhenItsInputEndsIfAsked) {
  app::testing::TempDir dir;
  // The input is /dev/null: it ends at once, after the stand-ins are up.
  app::testing::Process p(NORLA_STANDINS, {"--until-stdin-closes", "on", "--desktop", "off"}, {}, dir.path(),
                          "lifeline");
  EXPECT_EQ(p.wait(20s), 0) << p.err();
  // Seeing this line proves that the command got as far as starting up before the end of its input
  // stopped it.
  EXPECT_NE(p.out().find("machine_key="), std::string::npos);
}

TEST(NorlaStandinsTest, RefusesOptionsItDoesNotKnow) {
  app::testing::TempDir dir;
  // Each case is one bad command line: an unknown value, a number such as port 70000 (above
  // 65535), an option without its value, or an unknown option.
  for (const auto& args : {std::vector<std::string>{"--greeting-fault", "loud"},
                           std::vector<std::string>{"--close-after-hello", "12:x"},
                           std::vector<std::string>{"--port", "70000"}, std::vector<std::string>{"--port"},
                           std::vector<std::string>{"--desktop", "maybe"},
                           std::vector<std::string>{"--machine-id", "machine-1"},
                           std::vector<std::string>{"--until-stdin-closes", "yes"},
                           std::vector<std::string>{"--colour", "red"}}) {
    app::testing::Process p(NORLA_STANDINS, args, {}, dir.path(), "refused");
    // Status 2 sets a usage error apart from the 0 of a clean stop.
    EXPECT_EQ(p.wait(20s), 2) << args[0];
    EXPECT_NE(p.err().find("usage: norla-standins"), std::string::npos);
  }
}

}  // namespace
