#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace desktop_account::testing {

// Installs itself as the log sink for its lifetime and keeps every record.
class LogCapture final : public base::log::Sink {
 public:
  struct Event {
    base::log::Level level;
    std::string target;
    std::string message;
    std::string error;  // the field "error", when given as text
  };

  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    base::log::install(c, base::log::Filter(base::log::Level::trace));
    return c;
  }
  ~LogCapture() override = default;

  void write(const base::log::Record& r) override {
    Event e{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) {
      if (f.key == "error") {
        if (auto* s = std::get_if<std::string>(&f.value)) e.error = *s;
      }
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace desktop_account::testing
