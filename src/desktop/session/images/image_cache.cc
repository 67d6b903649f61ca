/*
 * Looks images up by content hash and keeps the entries ordered by last use, so eviction takes the
 * stalest.
 */
#include "desktop/session/images/image_cache.h"

#include <algorithm>

namespace desktop::session {

void ImageCache::resolve(::marquen::norla::virtualdesktop::v1::Image& image) {
  if (image.content_hash.empty()) return;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.content_hash == image.content_hash; });
  if (it != entries_.end()) {
    // Moved out before the erase destroys it; appended again as the newest entry.
    Entry hit = std::move(*it);
    entries_.erase(it);
    if (image.data.empty()) image.data = hit.data;
    entries_.push_back(std::move(hit));
    return;
  }
  if (image.data.empty()) return;
  if (entries_.size() >= kMaxEntries) entries_.pop_front();
  entries_.push_back(Entry{image.content_hash, image.data});
}

}  // namespace desktop::session
