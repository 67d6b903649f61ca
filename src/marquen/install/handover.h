#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "desktop/session/data/registry/data_operations.h"
#include "marquen/install/verify.h"

// The last phase of an update: wait until no data operation runs, start the
// verified installer and complete the two steps on the update pipe (the
// installer's ready byte 1, the client's commit 1 answered with 2).
namespace marquen::install {

using desktop::session::data::DataOperationRegistry;
using desktop::session::data::MaintenanceHold;

struct HandOverRequest {
  std::string root;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t sequence = 0;
  std::string channel;
};

// The 4-byte little-endian length and the compact JSON, members in order;
// "path contains invalid UTF-8 characters" for a root that is not UTF-8.
base::Result<std::string, std::string> hand_over_frame(const HandOverRequest& request);
// The installer's reading of the frame's JSON.
base::Result<HandOverRequest, std::string> read_hand_over_request(std::string_view json);

enum class HandOverStage { waiting, installing };

struct HandOverOptions {
  DataOperationRegistry* registry = &DataOperationRegistry::process();
  std::filesystem::path user_dir;
  base::Clock::duration ready_limit = std::chrono::seconds(30);
  base::Clock::duration commit_limit = std::chrono::seconds(30);
};

// "exit code: N", large codes as "0x" and lower-case hexadecimal.
std::string exit_status_text(std::uint32_t code);

// The process descriptor of a started installer, from `open_pidfd` (the
// system's pidfd_open; -1 with errno on failure). Without one nothing could
// follow the installer: it is ended and collected, and the failure says why
// it could not be started.
base::Result<int, std::string> follow_started_installer(pid_t pid, const std::function<int(pid_t)>& open_pidfd);
int open_process_descriptor(pid_t pid);

// On success the update directory stays (the installer runs from it) and
// the hold is the caller's until the process ends; on failure everything is
// undone, the hold last, so data operations resume.
base::Task<base::Result<MaintenanceHold, std::string>> hand_over(VerifiedInstaller installer,
                                                                 HandOverRequest request,
                                                                 std::function<void(HandOverStage)> report,
                                                                 HandOverOptions options);

}  // namespace marquen::install
