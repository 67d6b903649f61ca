/*
 * Holds the process-wide sink and filter behind one lock and decides from them which events are
 * written. An event first meets the inline comparison with g_most_verbose, then enabled_slow,
 * which applies the per-target directives, and then detail::write, which hands a Record to the
 * sink. install and uninstall change the atomic while they hold the lock exclusively, so it moves
 * together with the state it summarises. Filter::parse builds the directive list that
 * Filter::enabled searches.
 */
#include "base/log.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace base::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "OFF";
}

namespace {

Result<Level, std::string> parse_level(std::string_view s) {
  std::string l(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char can be negative.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return make_unexpected("unknown log level \"" + l + "\"");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A prefix counts only at a path boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc",
// where the rest, "c", does not start with "::".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Dispatch {
  std::shared_mutex mu;
  std::shared_ptr<Sink> sink;
  Filter filter;
};

Dispatch& dispatch() {
  static Dispatch* d = new Dispatch();  // outlives every static destructor that logs
  return *d;
}

}  // namespace

Result<Filter, std::string> Filter::parse(std::string_view spec) {
  // Starts from off rather than the info of a default-built Filter, so a spec that names only
  // targets, such as "a=debug", silences all others.
  Filter f(Level::off);
  while (true) {
    auto comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto as_level = parse_level(item);
        if (as_level) {
          f.default_ = *as_level;
        } else {
          f.add(std::string(item), Level::trace);  // a bare target enables all its events
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        if (target.empty()) return make_unexpected(std::string("empty log target"));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level) return make_unexpected(level.error());
        f.add(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return f;
}

// Keeps one entry per target, so the last level given wins: "a=info,a=error" leaves a at error.
void Filter::add(std::string target, Level level) {
  for (auto& d : directives_) {
    if (d.first == target) {
      d.second = level;
      return;
    }
  }
  directives_.emplace_back(std::move(target), level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level limit = default_;
  std::size_t best = 0;
  // Lets the first match count even if its target is empty, since a length of 0 never exceeds the
  // initial best.
  bool matched = false;
  for (const auto& [t, l] : directives_) {
    if (covers(t, target) && (!matched || t.size() > best)) {
      limit = l;
      best = t.size();
      matched = true;
    }
  }
  // off is numerically above error, so level >= limit alone would let an event at Level::off
  // through.
  return level != Level::off && limit != Level::off && level >= limit;
}

// The minimum is a lower bound for every target: with "warn,a=debug" it is debug, so a trace event
// can be refused without taking the lock.
Level Filter::most_verbose() const {
  Level m = default_;
  for (const auto& d : directives_) m = std::min(m, d.second);
  return m;
}

namespace detail {

std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(Level::off)};

bool enabled_slow(Level level, std::string_view target) {
  auto& d = dispatch();
  std::shared_lock lock(d.mu);
  return d.sink && d.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  auto& d = dispatch();
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(d.mu);
    // Copying the pointer keeps the sink alive if uninstall runs meanwhile, and lets its write run
    // without the lock. Several threads can therefore be inside the same sink at once.
    sink = d.sink;
  }
  if (!sink) return;
  sink->write(Record{std::chrono::system_clock::now(), level, target, message, fields});
}

}  // namespace detail

void install(std::shared_ptr<Sink> sink, Filter filter) {
  auto& d = dispatch();
  std::unique_lock lock(d.mu);
  d.sink = std::move(sink);
  // Must come before the next line, which moves the filter away.
  detail::g_most_verbose.store(static_cast<std::uint8_t>(filter.most_verbose()));
  d.filter = std::move(filter);
}

void uninstall() {
  std::shared_ptr<Sink> old;
  {
    auto& d = dispatch();
    std::unique_lock lock(d.mu);
    // Taken out under the lock but flushed after it, so a slow flush does not hold up threads that
    // log.
    old = std::move(d.sink);
    detail::g_most_verbose.store(static_cast<std::uint8_t>(Level::off));
  }
  if (old) old->flush();
}

void flush() {
  std::shared_ptr<Sink> sink;
  {
    auto& d = dispatch();
    std::shared_lock lock(d.mu);
    sink = d.sink;
  }
  if (sink) sink->flush();
}

}  // namespace base::log
