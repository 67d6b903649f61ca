#pragma once

// Test support: keeps every log record while installed.

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace virtualdesktop::peer::testing {

class LogCapture final : public base::log::Sink {
 public:
  struct Event {
    base::log::Level level;
    std::string target;
    std::string message;
    std::string error;  // the text field "error" (or "reason"), when given
  };

  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    base::log::install(c, base::log::Filter(base::log::Level::trace));
    return c;
  }

  void write(const base::log::Record& r) override {
    Event e{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) {
      if (f.key != "error" && f.key != "reason") continue;
      if (auto* s = std::get_if<std::string>(&f.value)) e.error = *s;
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

  // How many records carry this message (and this error, when given).
  std::size_t count(std::string_view message, std::string_view error = {}) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message == message && (error.empty() || e.error == error);
    return n;
  }

 // Every record, one a line, for a failed test's output.
  void dump() const {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) std::cerr << e.target << ": " << e.message << " " << e.error << "\n";
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace virtualdesktop::peer::testing
