/*
 * Checks the argument parsers on literal argument lists. The handshake table reduces each result
 * to one string and compares it with the expected one, while a second test covers the spellings of
 * the id and a third the plain flags. Errors that come from the UUID parser are compared with what
 * that parser itself returns, so its wording is not repeated here.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// Lowercase and hyphenated, the form to_string is expected to return, so it serves both as input
// and as the expected output.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Only for text that does not parse as a UUID, since the error is read without checking that there
// is one.
std::string uuid_error(const std::string& text) { return base::Uuid::parse(text).error().message; }

TEST(StartupHandshake, OptionsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "none", "ok <pid>", or the error text
  };
  const std::string id(kId);
  // Neither byte can occur anywhere in UTF-8, so the check for it must fail before the value
  // reaches a parser.
  const std::string bad_utf8 = "\xff\xfe";
  // The numeric rows sit on the edges of the range: 4294967295 is the largest 32-bit value and
  // 4294967296 the first too large. The long run of nines would overflow 64 bits as well.
  const Case cases[] = {
      {{}, "none"},
      {{"--show-panel", "stray"}, "none"},
      {{"--startup-report", id, "--startup-parent", "4242"}, "ok 4242"},
      {{"--startup-parent", "4242", "x", "--startup-report", id}, "ok 4242"},
      {{"--startup-report", id, "--startup-parent", "+17"}, "ok 17"},
      {{"--startup-report", id, "--startup-parent", "4294967295"}, "ok 4294967295"},
      {{"--startup-report", id, "--startup-parent", "-1"}, "invalid digit found in string"},
      {{"--startup-report", id, "--startup-parent", "+"}, "invalid digit found in string"},
      {{"--startup-report", id, "--startup-parent", "12a"}, "invalid digit found in string"},
      {{"--startup-report", id, "--startup-parent", ""}, "cannot parse integer from empty string"},
      {{"--startup-report", id, "--startup-parent", "4294967296"},
       "number too large to fit in target type"},
      {{"--startup-report", id, "--startup-parent", "99999999999999999999999"},
       "number too large to fit in target type"},
      {{"--startup-report", id, "--startup-parent", "0"}, "启动进程编号无效"},
      {{"--startup-report", id}, "启动握手参数不完整"},
      {{"--startup-parent", "5"}, "启动握手参数不完整"},
      {{"--startup-report"}, "缺少启动握手编号"},
      {{"--startup-report", id, "--startup-parent"}, "缺少启动进程编号"},
      {{"--startup-report", id, "--startup-report", id, "--startup-parent", "1"}, "启动握手参数重复"},
      {{"--startup-parent", "1", "--startup-parent", "2", "--startup-report", id}, "启动进程参数重复"},
      {{"--startup-report", bad_utf8, "--startup-parent", "1"}, "启动握手编号不是 UTF-8"},
      {{"--startup-report", id, "--startup-parent", bad_utf8}, "启动进程编号不是 UTF-8"},
      // The value after the option is taken whatever it looks like.
      {{"--startup-report", "--startup-parent", "5"}, uuid_error("--startup-parent")},
      // The UUID fails before the missing partner is noticed.
      {{"--startup-report", "x"}, uuid_error("x")},
      {{"--show-panel", "--startup-report", id}, "启动握手参数不完整"},
      // Names match exactly.
      {{"--Startup-Report", id, "--startup-report=" + id}, "none"},
  };
  for (const auto& c : cases) {
    // There are three outcomes to tell apart: an error, success without a handshake, and success
    // with one.
    auto r = parse_startup_handshake(c.args);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (!*r) {
      got = "none";
    } else {
      // The expected string carries only the process id, so the handshake id is checked here on
      // its own.
      EXPECT_EQ((*r)->id.to_string(), kId);
      got = "ok " + std::to_string((*r)->parent);
    }
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(got, c.want) << joined;
  }
}

TEST(StartupHandshake, AcceptsTheFourUuidForms) {
  const std::string forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const auto& f : forms) {
    std::vector<std::string> args{"--startup-report", f, "--startup-parent", "9"};
    auto r = parse_startup_handshake(args);
    // Fails on an error and on an empty handshake alike, as the dereference below needs both
    // layers filled. The message reads the error only when there is one.
    ASSERT_TRUE(r && *r) << f << ": " << (r ? "" : r.error());
    EXPECT_EQ((*r)->id.to_string(), kId) << f;
  }
  // A malformed id fails with the UUID parser's own text.
  for (std::string bad : {"67e55044-10b1-426f-9247-bb680e5fe0cg", "{67e5504410b1426f9247bb680e5fe0c8}",
                          "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    // The rejected ids have a non-hexadecimal last character, braces around an unhyphenated id,
    // and an opening brace that is not closed.
    std::vector<std::string> args{"--startup-report", bad, "--startup-parent", "9"};
    auto r = parse_startup_handshake(args);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), uuid_error(bad));
  }
}

TEST(Arguments, VersionAndPanelFlags) {
  using V = std::vector<std::string>;
  // The span only views the temporary vector, which lives until the end of the full expression, so
  // the call must stay inside it.
  EXPECT_TRUE(is_version_request(V{"--version"}));
  EXPECT_FALSE(is_version_request(V{"--version", "--show-panel"}));
  EXPECT_FALSE(is_version_request(V{}));
  EXPECT_FALSE(is_version_request(V{"--VERSION"}));

  EXPECT_TRUE(wants_panel_at_start(V{"a", "--show-panel"}));
  EXPECT_TRUE(wants_panel_at_start(V{"--notification-activation"}));
  EXPECT_TRUE(wants_panel_at_start(V{"--notification-activation", "--show-panel"}));
  // Neither a "=value" suffix nor a trailing byte may count as the flag: the comparison is on the
  // whole argument, not a prefix.
  EXPECT_FALSE(wants_panel_at_start(V{"--show-panel=1", "--show-panel\xff"}));
}

}  // namespace
}  // namespace app
