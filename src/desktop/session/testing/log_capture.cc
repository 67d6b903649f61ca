/*
 * Collects log records in memory as text while a LogCapture is alive. The constructor installs a
 * sink whose `write()` formats each record and stores it, and the readers return copies taken
 * under the same mutex, so records may arrive from other threads meanwhile.
 */
#include "desktop/session/testing/log_capture.h"

#include <variant>

namespace desktop::session::testing {

class LogCapture::Sink final : public base::log::Sink {
 public:
  void write(const base::log::Record& r) override {
    std::string line = std::string(base::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message);
    for (const auto& f : r.fields) {
      line += " " + f.key + "=";
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Booleans need their own branch before the numeric one, since `std::to_string(true)`
            // would give "1" and not "true".
            if constexpr (std::is_same_v<V, std::string>) {
              line += v;
            } else if constexpr (std::is_same_v<V, bool>) {
              line += v ? "true" : "false";
            } else {
              line += std::to_string(v);
            }
          },
          f.value);
    }
    // The line is built before locking, so the mutex is held only for the append.
    std::lock_guard lock(mu);
    records.push_back({std::string(r.message), std::move(line)});
  }

  struct Entry {
    std::string message;
    std::string line;
  };
  mutable std::mutex mu;
  std::vector<Entry> records;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  base::log::install(sink_, base::log::Filter(base::log::Level::info));
}

LogCapture::~LogCapture() { base::log::uninstall(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  std::vector<std::string> out;
  for (const auto& e : sink_->records) out.push_back(e.line);
  return out;
}

std::vector<std::string> LogCapture::with_message(std::string_view message) const {
  std::lock_guard lock(sink_->mu);
  std::vector<std::string> out;
  for (const auto& e : sink_->records) {
    // Compares the bare message, so level, target and fields play no part in the match.
    if (e.message == message) out.push_back(e.line);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mu);
  sink_->records.clear();
}

}  // namespace desktop::session::testing
