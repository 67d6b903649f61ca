#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"

namespace app {

class LogWriter;

// The filter from "MARQUEN_LOG": the logging facility's directives; an
// absent, empty or malformed value gives "info".
base::log::Filter log_filter_from(std::optional<std::string_view> value);

// Keeps the log writer thread running; dropping it flushes what is queued
// and ends the thread. Later records go nowhere.
class DiagnosticsGuard {
 public:
  explicit DiagnosticsGuard(std::shared_ptr<LogWriter> writer);
  ~DiagnosticsGuard();
  DiagnosticsGuard(const DiagnosticsGuard&) = delete;
  DiagnosticsGuard& operator=(const DiagnosticsGuard&) = delete;

 private:
  std::shared_ptr<LogWriter> writer_;
};

// Sets up logging for the process: JSON lines in daily files
// "desktop.YYYY-MM-DD.jsonl" in "diagnostics" under `user_dir` (7 kept), a
// background writer, and the panic hook. Never fails: without a file the
// records are discarded and no guard is returned.
std::unique_ptr<DiagnosticsGuard> init_diagnostics(const std::filesystem::path& user_dir);

}  // namespace app
