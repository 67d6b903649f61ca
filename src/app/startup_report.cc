/*
 * Tells the installer how this start went over a local pipe named after the handshake id. The
 * order is fixed: connect, compare the serving process with the one in the handshake, write one
 * framed JSON message, then block for the answer. The first step that fails ends the exchange with
 * its error text, which send_startup_report logs as a warning.
 */
#include "app/startup_report.h"

#include "base/log.h"
#include "base/log_json.h"
#include "base/version.h"
#include "platform/local_pipe.h"

namespace app {

std::string startup_pipe_name(const base::Uuid& id) {
  return "net.marquen.norla-desktop.startup." + id.to_string();
}

std::string startup_report_frame(std::string_view version, StartupState state) {
  std::string json = "{\"version\":";
  base::log::append_json_string(json, version);
  json += ",\"state\":";
  json += state == StartupState::ready ? "\"ready\"" : "\"already_running\"";
  json += '}';
  auto n = static_cast<std::uint32_t>(json.size());
  std::string frame;
  frame.reserve(4 + json.size());
  // Lowest byte first: version "0.1.4" with "ready" makes 35 bytes of JSON, so the frame begins 23
  // 00 00 00.
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  return frame + json;
}

base::Result<void, std::string> report_startup_state(const std::filesystem::path& user_dir,
                                                     const StartupHandshake& handshake,
                                                     std::string_view version, StartupState state) {
  auto pipe = platform::LocalPipeClient::connect(
      platform::local_pipe_path(startup_pipe_name(handshake.id), user_dir));
  if (!pipe) return base::make_unexpected(pipe.error());
  // The sign is tested before the cast, which would turn -1 into 4294967295 and let it be compared
  // as an ordinary process id.
  if (pipe->server().pid <= 0 || static_cast<std::uint32_t>(pipe->server().pid) != handshake.parent) {
    return base::make_unexpected(std::string("启动握手不是原启动进程"));
  }
  std::string frame = startup_report_frame(version, state);
  if (auto w = pipe->write_all(frame); !w) return w;
  char answer = 0;
  if (auto r = pipe->read_exact(std::span(&answer, 1)); !r) return r;
  if (answer != 1) return base::make_unexpected(std::string("启动报告未被确认"));
  return {};
}

void send_startup_report(const std::filesystem::path& user_dir, const StartupHandshake& handshake) {
  auto sent = report_startup_state(user_dir, handshake, base::kProgramVersion, StartupState::ready);
  if (!sent) {
    base::log::warn("marquen_norla_desktop", "本机启动健康报告未送达；安装仍未确认",
                    {{"error", sent.error()}});
  }
}

}  // namespace app
