#pragma once

// The session's pointer shapes: CSS cursor keywords as standard shapes, and
// the cursors made from the session's images, kept by content hash. The
// session chooses how many distinct images it sends, so the cache holds a
// bounded number and forgets the least recently used.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/window/window.h"

namespace desktop::native::host {

inline constexpr std::size_t kMaxCachedCursors = 64;

// The standard shape of a CSS cursor keyword ("pointer", "ew-resize", …);
// none for "auto", "none" and other names.
std::optional<platform::window::CursorIcon> css_cursor_icon(std::string_view name);

class CursorCache {
 public:
  // A cursor whose native creation failed is kept as null.
  using Entry = std::shared_ptr<const platform::window::CustomCursor>;

  explicit CursorCache(std::size_t capacity = kMaxCachedCursors) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The cached cursor, marked as the most recently used.
  std::optional<Entry> find(const std::vector<std::uint8_t>& hash);
  void insert(std::vector<std::uint8_t> hash, Entry cursor);
  std::size_t size() const { return entries_.size(); }

 private:
  using Order = std::list<std::vector<std::uint8_t>>;
  struct Slot {
    Entry cursor;
    Order::iterator position;
  };
  std::size_t capacity_;
  Order order_;  // most recent first
  std::map<std::vector<std::uint8_t>, Slot> entries_;
};

}  // namespace desktop::native::host
