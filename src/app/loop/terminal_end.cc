/*
 * Turns the way a remote terminal ended into the text and success flag of an exited event; an exit
 * code is looked at before a signal, and only code 0 gives success.
 */
#include "app/loop/terminal_end.h"

#include <string>

namespace app::loop {

controller::terminal_event::Exited terminal_exit_event(const ::marquen::norla::terminal::v1::TerminalExit& exit) {
  if (exit.has_exit_code()) {
    std::uint32_t code = *exit.exit_code();
    return {"进程已退出，退出码 " + std::to_string(code), code == 0};
  }
  if (exit.has_signal()) return {"进程已被信号 " + std::string(*exit.signal()) + " 终止", false};
  return terminal_session_ended_event();
}

controller::terminal_event::Exited terminal_session_ended_event() { return {"会话已结束", false}; }

}  // namespace app::loop
