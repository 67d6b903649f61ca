#pragma once

// Test-only: the log records of a test, each as one line of text.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace desktop::session::testing {

// Installs itself as the process's sink (INFO and above) for its lifetime.
// Each record reads "LEVEL target message key=value ..." in field order.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The records whose message is exactly `message`.
  std::vector<std::string> with_message(std::string_view message) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace desktop::session::testing
