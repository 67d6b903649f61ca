/*
 * Tests directive matching, the exact JSON text of a record, and the path of an event from the
 * inline helpers to an installed sink. The last test changes process-wide state, so it uninstalls
 * its sink before it checks what was captured.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log_json.h"

namespace base::log {
namespace {

// Stores formatted lines rather than records, because a Record holds only views of its target,
// message and fields, which may be gone once write returns.
class CaptureSink : public Sink {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(format_json_line(r));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Filter, DirectivesPickTheLongestTargetMatch) {
  struct Case {
    std::string_view spec;
    Level level;
    std::string_view target;
    bool want;
  };
  // "desktop_sessionx" falls back to warn because the prefix ends inside a name. A bare "a" opens
  // a to trace but leaves the default off, so b is refused even at error.
  const Case cases[] = {
      {"info", Level::info, "desktop_session::participant", true},
      {"info", Level::debug, "desktop_session::participant", false},
      {"debug", Level::debug, "a", true},
      {"warn,desktop_session=debug", Level::debug, "desktop_session::participant", true},
      {"warn,desktop_session=debug", Level::debug, "desktop_sessionx", false},
      {"warn,desktop_session=debug", Level::info, "other", false},
      {"debug,desktop_session::participant=off", Level::error, "desktop_session::participant", false},
      {"a=trace,a::b=error", Level::info, "a::b::c", false},
      {"a=trace,a::b=error", Level::info, "a::x", true},
      {"a", Level::trace, "a::x", true},
      {"a", Level::error, "b", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.spec << " " << c.target;
  }
  // An unknown level is an error only after "="; a bare unknown word would be taken as a target.
  for (std::string_view bad : {"a=loud", "=info", "info,x=verbose"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(JsonLine, HasTheFieldsInOrderAndStaysValidJson) {
  // The values go through different Field constructors. The bytes 0xff and 0xfe never occur in
  // UTF-8, so each one becomes U+FFFD.
  Field fields[] = {{"tries", 1}, {"error", "bad \"thing\"\n"}, {"ok", true}, {"ratio", 0.5},
                    {"bytes", std::string("\xff\xfe")}};
  Record r{std::chrono::system_clock::time_point(std::chrono::seconds(1765768920)) +
               std::chrono::microseconds(123456),
           Level::info, "desktop_session::participant", "joined", fields};
  EXPECT_EQ(format_json_line(r),
            "{\"timestamp\":\"2025-12-15T03:22:00.123456Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"joined\",\"tries\":1,\"error\":\"bad \\\"thing\\\"\\n\",\"ok\":true,"
            "\"ratio\":0.5,\"bytes\":\"\xef\xbf\xbd\xef\xbf\xbd\"},\"target\":\"desktop_session::participant\"}");
}

TEST(Log, OnlyEnabledEventsReachTheSink) {
  auto sink = std::make_shared<CaptureSink>();
  // The most verbose level here is info, so the debug event stops at the inline check, while the
  // warn event passes it and is refused by the noisy directive.
  install(sink, *Filter::parse("info,noisy=error"));
  info("quiet", "kept", {{"n", 1}});
  debug("quiet", "dropped");
  warn("noisy", "dropped too");
  error("noisy::inner", "kept too");
  uninstall();
  info("quiet", "after uninstall");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find("\"message\":\"kept\",\"n\":1"), std::string::npos);
  EXPECT_NE(sink->lines[1].find("\"target\":\"noisy::inner\""), std::string::npos);
}

}  // namespace
}  // namespace base::log
