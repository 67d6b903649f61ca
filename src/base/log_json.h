#pragma once

#include <memory>
#include <string>

#include "base/log.h"

namespace spdlog {
class logger;
}

namespace base::log {

// One record as a JSON object on one line (no line feed):
// {"timestamp":"2026-12-15T03:22:00.123456Z","level":"INFO",
//  "fields":{"message":"...",<fields>},"target":"..."}
std::string format_json_line(const Record& r);

// Formats records as JSON lines and hands them to a spdlog logger, whose
// sinks decide where they go (a daily file, standard error).
std::shared_ptr<Sink> make_spdlog_json_sink(std::shared_ptr<spdlog::logger> logger);

// Appends `s` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace base::log
