#pragma once

// The sizes the remote end gave each window, by resize counter, recorded
// from the window channel's Window messages. Frame delivery sizes a canvas
// by the record of the counter its draws were made under.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace desktop::session {

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

class WindowSizes {
 public:
  // Records kept per window, newest last.
  static constexpr std::size_t kRecordsPerWindow = 16;
  // Windows with records, and destroyed windows remembered: the peer names
  // window ids, so both tables are capped.
  static constexpr std::size_t kMaxWindows = 4096;
  static constexpr std::size_t kMaxDestroyed = 4096;

  // A Window message's size under its resize counter; a counter already
  // recorded is updated in place, and a destroyed id is no longer destroyed.
  // False, recording nothing, for a new window when kMaxWindows windows have
  // records.
  bool record(std::uint64_t window_id, std::uint64_t resize_counter, std::uint32_t width, std::uint32_t height);

  // WindowDestroy: the window's records go, its id is remembered (the
  // oldest remembered id is forgotten beyond kMaxDestroyed).
  void destroy(std::uint64_t window_id);

  // The size recorded for this counter, searching from the newest record.
  std::optional<WindowSize> window_size_for(std::uint64_t window_id, std::uint64_t resize_counter) const;
  // The largest counter recorded for the window, or 0.
  std::uint64_t latest_resize_counter(std::uint64_t window_id) const;
  bool is_destroyed(std::uint64_t window_id) const { return destroyed_.contains(window_id); }
  bool has_records(std::uint64_t window_id) const { return records_.contains(window_id); }

 private:
  struct Record {
    std::uint64_t resize_counter = 0;
    WindowSize size;
  };
  std::unordered_map<std::uint64_t, std::deque<Record>> records_;
  std::unordered_set<std::uint64_t> destroyed_;
  std::deque<std::uint64_t> destroyed_order_;
};

// The session's WindowSizes behind its own lock, which is never held while
// a canvas or the canvas map is locked.
struct SharedWindowSizes {
  mutable std::mutex mutex;
  WindowSizes sizes;
};

}  // namespace desktop::session
