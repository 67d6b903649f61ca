#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/options.h"
#include "base/result.h"

namespace app {

enum class StartupState { ready, already_running };

// "net.marquen.norla-desktop.startup." and the handshake id (36 characters,
// lower case), served by the installer.
std::string startup_pipe_name(const base::Uuid& id);

// {"version":"...","state":"..."} behind its 4-byte little-endian length.
std::string startup_report_frame(std::string_view version, StartupState state);

// Tells the installer how this start went and waits for its one-byte answer
// (1: taken). Refuses, before writing anything, a pipe that the installer's
// own process does not serve ("启动握手不是原启动进程"). Blocks the caller.
// `user_dir` is where the pipe lives when there is no runtime directory.
base::Result<void, std::string> report_startup_state(const std::filesystem::path& user_dir,
                                                     const StartupHandshake& handshake,
                                                     std::string_view version, StartupState state);

// The body of the "marquen-startup-report" thread: reports "ready" once the
// panel is up and logs a warning when the installer was not told.
void send_startup_report(const std::filesystem::path& user_dir, const StartupHandshake& handshake);

}  // namespace app
