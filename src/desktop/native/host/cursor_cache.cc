/*
 * Maps CSS cursor keywords to the window system's shapes and keeps image cursors in a
 * least-recently-used cache. The cache pairs a map from hash to slot with a list of the same
 * hashes in order of use, and each slot holds an iterator to its own list node. Both containers
 * must change together: a lookup or replacement moves the node to the front, and eviction takes
 * the hash at the back.
 */
#include "desktop/native/host/cursor_cache.h"

#include <array>
#include <utility>

namespace desktop::native::host {

using platform::window::CursorIcon;

// Names are compared exactly, including case, by a linear scan of the table.
std::optional<CursorIcon> css_cursor_icon(std::string_view name) {
  struct Shape {
    std::string_view name;
    CursorIcon icon;
  };
  // The CSS keywords other than auto and none; the window system has fewer
  // shapes, so related keywords share one.
  static constexpr std::array<Shape, 34> kShapes{{
      {"default", CursorIcon::default_arrow}, {"context-menu", CursorIcon::default_arrow},
      {"help", CursorIcon::default_arrow},    {"pointer", CursorIcon::pointer},
      {"progress", CursorIcon::progress},     {"wait", CursorIcon::wait},
      {"cell", CursorIcon::crosshair},        {"crosshair", CursorIcon::crosshair},
      {"text", CursorIcon::text},             {"vertical-text", CursorIcon::text},
      {"alias", CursorIcon::default_arrow},   {"copy", CursorIcon::default_arrow},
      {"move", CursorIcon::move},             {"no-drop", CursorIcon::not_allowed},
      {"not-allowed", CursorIcon::not_allowed}, {"grab", CursorIcon::pointer},
      {"grabbing", CursorIcon::move},         {"all-scroll", CursorIcon::move},
      {"col-resize", CursorIcon::resize_ew},  {"row-resize", CursorIcon::resize_ns},
      {"n-resize", CursorIcon::resize_ns},    {"e-resize", CursorIcon::resize_ew},
      {"s-resize", CursorIcon::resize_ns},    {"w-resize", CursorIcon::resize_ew},
      {"ne-resize", CursorIcon::resize_nesw}, {"nw-resize", CursorIcon::resize_nwse},
      {"se-resize", CursorIcon::resize_nwse}, {"sw-resize", CursorIcon::resize_nesw},
      {"ew-resize", CursorIcon::resize_ew},   {"ns-resize", CursorIcon::resize_ns},
      {"nesw-resize", CursorIcon::resize_nesw}, {"nwse-resize", CursorIcon::resize_nwse},
      {"zoom-in", CursorIcon::default_arrow}, {"zoom-out", CursorIcon::default_arrow},
  }};
  for (const auto& s : kShapes) {
    if (s.name == name) return s.icon;
  }
  return std::nullopt;
}

// An empty optional means the hash is unknown; a present but null entry is a hit for a cursor that
// could not be created.
std::optional<CursorCache::Entry> CursorCache::find(const std::vector<std::uint8_t>& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator stored in the slot stays valid.
  order_.splice(order_.begin(), order_, it->second.position);
  return it->second.cursor;
}

void CursorCache::insert(std::vector<std::uint8_t> hash, Entry cursor) {
  // Replacing a known hash leaves the size unchanged, so nothing is evicted, but it counts as a
  // use.
  if (auto it = entries_.find(hash); it != entries_.end()) {
    it->second.cursor = std::move(cursor);
    order_.splice(order_.begin(), order_, it->second.position);
    return;
  }
  while (entries_.size() >= capacity_) {
    // The map entry goes first because its key is read from the list node that the next line
    // destroys. The capacity is at least 1, so the list is not empty here.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  // The list takes its copy of the hash before the next line moves the original into the map.
  order_.push_front(hash);
  entries_.emplace(std::move(hash), Slot{std::move(cursor), order_.begin()});
}

}  // namespace desktop::native::host
