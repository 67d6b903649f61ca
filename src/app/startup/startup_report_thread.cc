/*
 * Runs the blocking report to the installer on a detached thread, which may outlive the caller's
 * arguments and so takes its own copies of the folder and the handshake.
 */
#include "app/startup/startup_report_thread.h"

#include <system_error>
#include <thread>

#include "app/startup_report.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace app::startup {

void start_startup_report(const std::filesystem::path& user_dir, const StartupHandshake& handshake) {
  try {
    std::thread([user_dir, handshake] {
      base::set_thread_name("marquen-startup-report");
      send_startup_report(user_dir, handshake);
    }).detach();
  } catch (const std::system_error& e) {
    base::log::warn("marquen_norla_desktop", "无法发送本机启动健康报告；安装仍未确认", {{"error", e.what()}});
  }
}

}  // namespace app::startup
