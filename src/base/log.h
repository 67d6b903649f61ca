#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

// Structured logging: an event has a level, a target (the component's module
// path, such as "desktop_session::participant"), a message and named fields.
// Where records go is decided once per process by installing a sink and a
// filter; until then nothing is written.
namespace base::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level l);  // "TRACE" ... "ERROR"

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string key;
  Value value;

  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
  virtual void flush() {}
};

// Which events pass: a default level plus per-target levels, where a
// directive for "a::b" also covers "a::b::c" and the longest match wins.
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level default_level) : default_(default_level) {}

  // Directive syntax: comma-separated "level" or "target=level" items, as
  // "info,desktop_session=debug". Fails on an unknown level or empty target.
  static Result<Filter, std::string> parse(std::string_view spec);

  void add(std::string target, Level level);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through, for a quick first check.
  Level most_verbose() const;

 private:
  Level default_ = Level::info;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs the process-wide sink and filter (replacing earlier ones).
void install(std::shared_ptr<Sink> sink, Filter filter);
// Removes the sink; later events are dropped.
void uninstall();
void flush();

namespace detail {
extern std::atomic<std::uint8_t> g_most_verbose;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) < detail::g_most_verbose.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (!enabled(level, target)) return;
  detail::write(level, target, message, std::span(fields.begin(), fields.size()));
}

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::error, t, m, f);
}

}  // namespace base::log
