#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::xdnd {

// One format's bytes as a drag serves them: read in pieces, so that a large
// format never sits in memory whole.
class DragBytes {
 public:
  using Piece = std::optional<std::vector<std::uint8_t>>;
  virtual ~DragBytes() = default;
  virtual std::uint64_t length() const = 0;
  // The `max` bytes at `offset`, fewer only at the end; never waits for a
  // peer (a local store may be read at once). `done` runs once, from any
  // thread, possibly before `read` returns (nothing: the bytes are gone, the
  // drag ended, say).
  virtual void read(std::uint64_t offset, std::size_t max, std::function<void(Piece)> done) = 0;
};

// Bytes already in memory (a file list).
class HeldBytes final : public DragBytes {
 public:
  explicit HeldBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t length() const override { return bytes_.size(); }
  void read(std::uint64_t offset, std::size_t max, std::function<void(Piece)> done) override {
    auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
    auto n = std::min(max, bytes_.size() - from);
    done(std::vector<std::uint8_t>(bytes_.begin() + from, bytes_.begin() + from + n));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// What the drag serves: asked on the data thread, it must not block; `done`
// runs once, from any thread (null: refused). `target` is the X target.
class DragData {
 public:
  virtual ~DragData() = default;
  virtual void fetch(const std::string& target, std::function<void(std::shared_ptr<DragBytes>)> done) = 0;
  // An XdndDirectSave0 target named `uri` as where the drag's files go;
  // `done` tells whether they are all there.
  virtual void direct_save(const std::string& uri, std::function<void(bool saved)> done) = 0;
};

}  // namespace platform::xdnd
