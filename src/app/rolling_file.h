#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace app {

// A calendar day (UTC) as days since 1970-01-01, and its "YYYY-MM-DD" text.
std::int64_t utc_day(std::int64_t unix_seconds);
// Writes exactly 10 characters; safe in a signal handler.
void format_day(std::int64_t day, char out[10]);

// A log file per UTC day, "<prefix>.YYYY-MM-DD.<suffix>" in one directory,
// appended to; opening a day's file removes the oldest such files beyond
// `max_files`. Used by one thread at a time.
class RollingFile {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string prefix;
    std::string suffix;
    std::size_t max_files = 7;
  };

  static base::Result<RollingFile, std::error_code> open(Options options, std::int64_t day);
  RollingFile(RollingFile&& o) noexcept;
  RollingFile& operator=(RollingFile&&) = delete;
  ~RollingFile();

  // Appends to the file of `day`, changing files when the day changed. A
  // day whose file cannot be opened loses its records until the next day.
  void write(std::int64_t day, std::string_view bytes);
  int fd() const { return fd_; }

 private:
  RollingFile(Options options) : options_(std::move(options)) {}
  std::error_code roll(std::int64_t day);
  void prune() const;

  Options options_;
  std::int64_t day_ = 0;
  int fd_ = -1;
};

}  // namespace app
