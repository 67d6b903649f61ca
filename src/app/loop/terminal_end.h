#pragma once

#include "app/controller/session_types.h"
#include "marquen/norla/terminal/v1/terminal.pb.h"

// The exited event a terminal task reports when its remote terminal ends:
// the text the user reads, and whether the window may close by itself.
namespace app::loop {

// From the terminal's exit message: "进程已退出，退出码 N" (success only for
// 0), "进程已被信号 S 终止", or "会话已结束" without a status.
controller::terminal_event::Exited terminal_exit_event(const ::marquen::norla::terminal::v1::TerminalExit& exit);

// The terminal's session is gone ("SESSION_NOT_FOUND", "SESSION_CLOSED").
controller::terminal_event::Exited terminal_session_ended_event();

}  // namespace app::loop
