#include "desktop/session/frames/fresh_frame_pacer.h"

#include <algorithm>

namespace desktop::session {

base::Clock::duration FreshFramePacer::gap_after(std::uint32_t requests) {
  // 100 ms << 7 is past the cap already; the shift stays small.
  const std::uint32_t doublings = std::min<std::uint32_t>(requests == 0 ? 0 : requests - 1, 7);
  return std::min<base::Clock::duration>(kFirstGap * (1u << doublings), kLongestGap);
}

void FreshFramePacer::want(std::uint64_t window_id, Instant now) {
  auto it = windows_.find(window_id);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxWindows) make_room(now);
    if (windows_.size() >= kMaxWindows) return;
    it = windows_.emplace(window_id, Window{}).first;
    it->second.due = now;
  }
  it->second.wanted = true;
}

std::vector<std::uint64_t> FreshFramePacer::take_due(Instant now) {
  std::vector<std::uint64_t> due;
  for (auto& [id, w] : windows_) {
    if (!w.wanted || w.due > now) continue;
    w.wanted = false;
    if (w.requests < UINT32_MAX) ++w.requests;
    w.due = now + gap_after(w.requests);
    due.push_back(id);
  }
  std::sort(due.begin(), due.end());
  return due;
}

void FreshFramePacer::presented(std::uint64_t window_id) { windows_.erase(window_id); }

void FreshFramePacer::forget(std::uint64_t window_id) { windows_.erase(window_id); }

std::optional<FreshFramePacer::Instant> FreshFramePacer::next_due() const {
  std::optional<Instant> next;
  for (const auto& [id, w] : windows_) {
    if (w.wanted && (!next || w.due < *next)) next = w.due;
  }
  return next;
}

// Windows that wait for nothing and whose gap has passed would be asked at
// once anyway: only their doubling is lost when they go.
void FreshFramePacer::make_room(Instant now) {
  std::erase_if(windows_, [now](const auto& entry) { return !entry.second.wanted && entry.second.due <= now; });
}

}  // namespace desktop::session
