#pragma once

// Recently seen images of one receive path by content hash: an image that
// arrives with only its hash gets the bytes last seen under it, and an image
// with bytes teaches them. Bytes are shared, never copied.

#include <cstddef>
#include <deque>

#include "base/bytes.h"
#include "marquen/norla/virtualdesktop/v1/virtualdesktop.pb.h"

namespace desktop::session {

class ImageCache {
 public:
  static constexpr std::size_t kMaxEntries = 256;

  // Fills an image without data from the cache, or learns an image with
  // data; an empty hash neither reads nor changes the cache.
  void resolve(::marquen::norla::virtualdesktop::v1::Image& image);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    base::Bytes content_hash;
    base::Bytes data;
  };
  // Oldest at the front.
  std::deque<Entry> entries_;
};

}  // namespace desktop::session
