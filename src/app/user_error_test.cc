/*
 * Checks the report layout, the ways a cause is passed in, and the JSON form. The fixture pins the
 * time zone around each test, so a fixed instant gives the same stamp on machines in different
 * zones.
 */
#include "app/user_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace app {
namespace {

// Having text() is enough to satisfy the HasText concept, so no real error type is needed.
struct JoinFailure {
  std::string text() const { return "the participant was lost; joining again"; }
};

class UserErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer from getenv.
    if (tz) saved_ = tz;
    had_tz_ = tz != nullptr;
    // POSIX zone strings count hours west of UTC as positive, so -8 means eight hours ahead.
    setenv("TZ", "CST-8", 1);  // a fixed +0800 zone without daylight saving
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_tz_ = false;
};

TEST_F(UserErrorTest, ReportLayoutIsLocalTimeTextAndCause) {
  // 2026-12-15 03:22:00 UTC is 11:22:00 at +0800.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797304920));
  struct Case {
    std::string_view cause, want;
  };
  // A line feed inside the cause is kept as it is, and an empty cause still leaves the one after
  // the text.
  const Case cases[] = {
      {"connection lost", "2026-12-15 11:22:00 +0800 无法连接该机器，请稍后重试。\nconnection lost"},
      {"first\nsecond", "2026-12-15 11:22:00 +0800 无法连接该机器，请稍后重试。\nfirst\nsecond"},
      {"", "2026-12-15 11:22:00 +0800 无法连接该机器，请稍后重试。\n"},
  };
  for (const auto& c : cases) {
    auto e = UserError::make("无法连接该机器，请稍后重试。", c.cause, at);
    EXPECT_EQ(e.report, c.want);
    EXPECT_EQ(e.text, "无法连接该机器，请稍后重试。");
    EXPECT_FALSE(e.code);
  }
}

TEST_F(UserErrorTest, ConstructorsTakeTheCauseText) {
  auto a = UserError::with_error("连接中断。", JoinFailure{});
  // This factory stamps the current time, so only the part after the stamp can be compared.
  EXPECT_TRUE(a.report.ends_with(" 连接中断。\nthe participant was lost; joining again")) << a.report;
  auto b = UserError::from_text(std::string("服务出错。"), JoinFailure{});
  EXPECT_EQ(b.text, "服务出错。");
  auto c = UserError::with_string("终端已断开。", std::string("exit 1"));
  EXPECT_TRUE(c.report.ends_with("\nexit 1"));
  // The sample stamp with its space is 26 bytes whatever the moment; the 7 is the line feed plus
  // the six bytes of "exit 1".
  EXPECT_EQ(c.report.size(), std::string("2026-12-15 11:22:00 +0800 ").size() + c.text.size() + 7);
}

TEST_F(UserErrorTest, JsonHasSortedKeysAndNullCode) {
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797304920));
  auto e = UserError::make("该机器尚未完成注册。", "no key", at);
  // The library's default object type orders keys by name, which makes the whole dump comparable
  // as a string.
  EXPECT_EQ(user_error_json(e).dump(),
            R"({"code":null,"report":"2026-12-15 11:22:00 +0800 该机器尚未完成注册。\nno key","text":"该机器尚未完成注册。"})");
  e.code = "无响应";
  EXPECT_EQ(user_error_json(e)["code"], "无响应");
}

}  // namespace
}  // namespace app
