/*
 * Collects log records in memory so that a test can look at them afterwards. The constructor puts
 * a sink in place and the destructor takes it out; in between, each record that reaches the sink
 * becomes an Event in one mutex-guarded vector. The queries work on a copy of that vector taken by
 * events(), so they format and compare without holding the lock.
 */
#include "base/testing/log_capture.h"

#include <iostream>
#include <mutex>
#include <type_traits>
#include <variant>

namespace base::testing {

class LogCapture::Sink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    // Built before the lock is taken, so other threads that log at the same time wait only for the
    // push.
    Event e{r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}};
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }

  mutable std::mutex mu;
  std::vector<Event> events;
};

std::string LogCapture::Event::text(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key != key) continue;
    // A field with the right key but another type is passed over, and the search goes on to later
    // fields of the same key.
    if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
  }
  return {};
}

std::string LogCapture::Event::line() const {
  std::string out = std::string(log::level_name(level)) + " " + target + " " + message;
  for (const auto& f : fields) {
    out += " " + f.key + "=";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<V, bool>) {
            // std::to_string would turn a bool into 1 or 0, hence its own branch.
            out += v ? "true" : "false";
          } else {
            out += std::to_string(v);
          }
        },
        f.value);
  }
  return out;
}

LogCapture::LogCapture(log::Level least) : sink_(std::make_shared<Sink>()) {
  log::install(sink_, log::Filter(least));
}

LogCapture::~LogCapture() { log::uninstall(); }

std::vector<LogCapture::Event> LogCapture::events() const {
  std::lock_guard lock(sink_->mu);
  return sink_->events;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(e.line());
  return out;
}

std::vector<std::string> LogCapture::with_message(std::string_view message) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.message == message) out.push_back(e.line());
  }
  return out;
}

std::size_t LogCapture::count(std::string_view message, std::string_view error) const {
  std::size_t n = 0;
  for (const auto& e : events()) {
    // The condition adds 0 or 1, so a record naming the error under both keys still counts once.
    n += e.message == message && (error.empty() || e.text("error") == error || e.text("reason") == error);
  }
  return n;
}

void LogCapture::dump() const {
  for (const auto& line : lines()) std::cerr << line << "\n";
}

}  // namespace base::testing
