/*
 * Looks up each read by exact MIME type in a map fixed at construction and builds a new store from
 * the entry's bytes, so a format can be read repeatedly. A type missing from the map gives
 * not_found, and a store that can't be built gives internal.
 */
#pragma once

// Test-only: formats held as bytes on the machine, served to the
// participant's reads, and a store read back into bytes.

#include <map>
#include <span>
#include <string>

#include "desktop/session/data/source/data_source.h"

namespace norla::testing::agent {

class FixedFormats final : public desktop::session::data::DataSource {
 public:
  explicit FixedFormats(std::map<std::string, std::string> formats) : formats_(std::move(formats)) {}
  base::Task<desktop::session::data::FormatRead> read(std::string mime_type) override {
    namespace data = desktop::session::data;
    auto it = formats_.find(mime_type);
    if (it == formats_.end()) co_return base::make_unexpected(data::new_status(data::Code::not_found, "format not offered"));
    auto store = data::StoredFormat::from_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()));
    if (!store) co_return base::make_unexpected(data::new_status(data::Code::internal, store.error().text));
    co_return std::move(*store);
  }

 private:
  std::map<std::string, std::string> formats_;
};

// Asks for up to 1 MiB at a time, starting at the number of bytes already gathered, so shorter
// chunks are fine. A failed or empty chunk ends the loop, which would otherwise never advance; the
// result is then shorter than store.length().
inline std::string read_all(const desktop::session::data::StoredFormat& store) {
  std::string out;
  out.reserve(store.length());
  while (out.size() < store.length()) {
    auto chunk = store.read_chunk(out.size(), 1 << 20);
    if (!chunk || chunk->empty()) break;
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
  return out;
}

}  // namespace norla::testing::agent
