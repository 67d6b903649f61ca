#pragma once

// Test-only: a log sink that keeps every record of a test.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::testing {

// Installs itself as the process's sink for its lifetime, letting through
// records at `least` and above, and keeps them; removes the sink when it
// ends. One at a time: a second one replaces the first.
class LogCapture {
 public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;

    // The text of the field `key`; empty when it is absent or not text.
    std::string text(std::string_view key) const;
    // "LEVEL target message key=value ..." in field order.
    std::string line() const;
  };

  explicit LogCapture(log::Level least = log::Level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Event> events() const;
  // Every record as its line.
  std::vector<std::string> lines() const;
  // The lines of the records whose message is exactly `message`.
  std::vector<std::string> with_message(std::string_view message) const;
  // How many records carry `message` and, when `error` is given, name it as
  // their "error" or "reason".
  std::size_t count(std::string_view message, std::string_view error = {}) const;
  // Every line to stderr, for a failed test's output.
  void dump() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace base::testing
