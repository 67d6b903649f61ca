/*
 * Keeps a short queue of sizes per window, looked up by resize counter, and a bounded memory of
 * destroyed ids. Recording a size makes an id live again and destroying it drops its sizes, so no
 * id is in both tables.
 */
#include "desktop/session/frames/window_sizes.h"

#include <algorithm>

namespace desktop::session {

bool WindowSizes::record(std::uint64_t window_id, std::uint64_t resize_counter, std::uint32_t width,
                         std::uint32_t height) {
  auto it = records_.find(window_id);
  if (it == records_.end()) {
    // Only an id without records meets the cap; a known window can still be updated, and a refused
    // id stays destroyed if it was.
    if (records_.size() >= kMaxWindows) return false;
    it = records_.emplace(window_id, std::deque<Record>{}).first;
    // A window opened again under a destroyed id is a live window: its
    // frames must wait for its size rather than pass as the old one's.
    if (destroyed_.erase(window_id) > 0) std::erase(destroyed_order_, window_id);
  }
  auto& queue = it->second;
  for (Record& r : queue) {
    if (r.resize_counter == resize_counter) {
      r.size = {width, height};
      return true;
    }
  }
  queue.push_back({resize_counter, {width, height}});
  // The order is that of arrival, so a seventeenth counter drops the record that was added first,
  // not the smallest counter.
  if (queue.size() > kRecordsPerWindow) queue.pop_front();
  return true;
}

void WindowSizes::destroy(std::uint64_t window_id) {
  records_.erase(window_id);
  // A repeated destroy keeps the id's first place, so the set and the deque hold the same ids,
  // each once.
  if (!destroyed_.insert(window_id).second) return;
  destroyed_order_.push_back(window_id);
  if (destroyed_order_.size() > kMaxDestroyed) {
    destroyed_.erase(destroyed_order_.front());
    destroyed_order_.pop_front();
  }
}

std::optional<WindowSize> WindowSizes::window_size_for(std::uint64_t window_id, std::uint64_t resize_counter) const {
  auto it = records_.find(window_id);
  if (it == records_.end()) return std::nullopt;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->resize_counter == resize_counter) return r->size;
  }
  return std::nullopt;
}

std::uint64_t WindowSizes::latest_resize_counter(std::uint64_t window_id) const {
  auto it = records_.find(window_id);
  if (it == records_.end()) return 0;
  std::uint64_t latest = 0;
  for (const Record& r : it->second) latest = std::max(latest, r.resize_counter);
  return latest;
}

}  // namespace desktop::session
