#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "desktop/session/data/registry/data_operations.h"
#include "platform/local_pipe.h"

// The maintenance pipe: the same user's installer asks the running client
// to quit. The client waits until no data operation runs, closes the door to
// new ones, says so (byte 1) and quits when the installer commits (byte 1,
// answered with 2). Any byte before that, or closing the pipe, withdraws.
namespace marquen::install {

using desktop::session::data::DataOperationRegistry;
using desktop::session::data::MaintenanceHold;

// Takes the hold that keeps data operations refused until the process ends,
// and starts the quit. False when the event loop has already ended.
using MaintenanceExitSink = std::function<bool(MaintenanceHold)>;

struct MaintenanceOptions {
  DataOperationRegistry* registry = &DataOperationRegistry::process();
  base::Clock::duration commit_limit = std::chrono::seconds(30);
};

// An open handle of the requester's process: "进程编号无效" for 0,
// "无法打开维护进程：" and the system's text when it cannot be opened.
base::Result<int, std::string> open_client_process(pid_t pid);

// One request on a connected pipe; its failure ends the request.
base::Task<base::Result<void, std::string>> serve_maintenance_request(platform::LocalPipeListener::Socket socket,
                                                                      MaintenanceExitSink on_exit,
                                                                      MaintenanceOptions options);

// Creates the pipe (in a folder only this user may enter; another process
// serving it fails the start) and serves it on `ex`'s runtime.
base::Result<void, std::string> listen_for_maintenance(const base::Executor& ex,
                                                       const std::filesystem::path& user_dir,
                                                       MaintenanceExitSink on_exit, MaintenanceOptions options = {});

}  // namespace marquen::install
