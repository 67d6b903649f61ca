#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "platform/file_lock.h"

namespace app {

// "net.marquen.norla-desktop." and 16 lower-case hexadecimal digits: the
// first 8 bytes of the SHA-256 of the per-user directory's path as UTF-8.
std::string instance_pipe_name(const std::filesystem::path& user_dir);
std::filesystem::path instance_pipe_path(const std::filesystem::path& user_dir);

// Takes the lock on "instance.lock". Nothing when another process holds it;
// that process has then been asked to show its panel. An error (the path,
// ": " and the system's text) when the lock file cannot be opened at all:
// that is no proof of another instance, so the caller ends with it.
base::Result<std::optional<platform::FileLock>, std::string> claim_single_instance(
    const std::filesystem::path& user_dir);

// Writes "show" to the running instance's pipe.
base::Result<void, std::string> request_show(const std::filesystem::path& user_dir);

// Serves the instance pipe: every connection of this user calls `on_show`.
// Ends (with a warning) when the pipe cannot be made.
base::Task<void> serve_instance_pipe(std::filesystem::path path, std::function<void()> on_show);

// Starts `serve_instance_pipe` as a detached task of `ex`'s runtime.
void spawn_instance_listener(const base::Executor& ex, const std::filesystem::path& user_dir,
                             std::function<void()> on_show);

}  // namespace app
