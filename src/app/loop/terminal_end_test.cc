/*
 * Checks the text and success flag made from exit codes, a signal and an exit message with
 * neither, then the session-ended event by itself.
 */
#include "app/loop/terminal_end.h"

#include <gtest/gtest.h>

namespace app::loop {
namespace {

using ::marquen::norla::terminal::v1::TerminalExit;

TEST(TerminalEnd, TextsAndTheSuccessFlag) {
  struct Case {
    TerminalExit exit;
    std::string text;
    bool success;
  };
  std::vector<Case> cases;
  auto with_code = [](std::uint32_t code) {
    TerminalExit e;
    e.set_exit_code(code);
    return e;
  };
  TerminalExit killed;
  killed.set_signal("SIGKILL");
  cases.push_back({with_code(0), "进程已退出，退出码 0", true});
  cases.push_back({with_code(1), "进程已退出，退出码 1", false});
  // The largest 32-bit code must be printed unsigned; a detour through a signed int would print
  // -1.
  cases.push_back({with_code(4294967295u), "进程已退出，退出码 4294967295", false});
  cases.push_back({killed, "进程已被信号 SIGKILL 终止", false});
  cases.push_back({TerminalExit{}, "会话已结束", false});
  for (const auto& c : cases) {
    auto e = terminal_exit_event(c.exit);
    EXPECT_EQ(e.text, c.text);
    // The expected text names the failing case, since the cases share this line.
    EXPECT_EQ(e.success, c.success) << c.text;
  }
  auto ended = terminal_session_ended_event();
  EXPECT_EQ(ended.text, "会话已结束");
  EXPECT_FALSE(ended.success);
}

}  // namespace
}  // namespace app::loop
