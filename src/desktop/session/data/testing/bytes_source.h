/*
 * Each read builds a fresh StoredFormat from the same bytes, whatever type is asked for, and
 * `reads` records the requested types in order for a test to inspect.
 */
#pragma once

// Test-only: a data source over fixed bytes; a held source answers only
// once released.

#include <string>
#include <vector>

#include "base/notify.h"
#include "desktop/session/data/source/data_source.h"

namespace desktop::session::data::testing {

class BytesSource final : public DataSource {
 public:
  explicit BytesSource(std::string bytes, bool held = false) : bytes_(std::move(bytes)), held_(held) {}
  base::Task<FormatRead> read(std::string mime_type) override {
    // Recorded before the wait, so a test sees the request while the read is still held.
    reads.push_back(mime_type);
    while (held_) co_await release_.notified();
    auto store = StoredFormat::from_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()));
    if (!store) co_return base::make_unexpected(new_status(Code::internal, store.error().text));
    co_return std::move(*store);
  }
  void release() {
    // Cleared before the notify: a woken read tests `held_` again and would otherwise go back to
    // waiting.
    held_ = false;
    release_.notify_all();
  }
  std::vector<std::string> reads;

 private:
  std::string bytes_;
  bool held_;
  base::Notifier release_;
};

}  // namespace desktop::session::data::testing
