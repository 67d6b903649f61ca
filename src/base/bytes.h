#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// An immutable, reference-counted byte buffer. Copies and slices share the
// same storage, so a received frame and the bytes fields decoded from it never
// copy the payload.
class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the vector's storage without copying.
  static Bytes from_vector(std::vector<std::uint8_t> v) {
    if (v.empty()) return {};
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    const std::uint8_t* data = owner->data();
    std::size_t size = owner->size();
    return Bytes(std::shared_ptr<const void>(owner, data), data, size);
  }
  static Bytes copy_from(std::span<const std::uint8_t> s) {
    return from_vector(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) {
    return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Shares storage that some other owner keeps alive.
  static Bytes from_shared(std::shared_ptr<const void> owner, const std::uint8_t* data,
                           std::size_t size) {
    return Bytes(std::move(owner), data, size);
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // O(1) sub-range sharing this buffer; offsets are clamped to the size.
  Bytes slice(std::size_t offset, std::size_t length) const {
    if (offset > size_) offset = size_;
    if (length > size_ - offset) length = size_ - offset;
    if (length == 0) return {};
    return Bytes(owner_, data_ + offset, length);
  }
  Bytes slice_from(std::size_t offset) const { return slice(offset, size_); }

  // A view into this buffer turned into a shared slice; `view` must lie inside.
  Bytes slice_ref(std::span<const std::uint8_t> view) const {
    if (view.empty()) return {};
    return Bytes(owner_, view.data(), view.size());
  }

  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A growable buffer for encoders; `freeze` hands its storage to a Bytes.
class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(std::size_t capacity) { buf_.reserve(capacity); }

  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  std::uint8_t* data() { return buf_.data(); }
  const std::uint8_t* data() const { return buf_.data(); }
  void reserve(std::size_t n) { buf_.reserve(n); }
  void clear() { buf_.clear(); }
  void push_back(std::uint8_t b) { buf_.push_back(b); }
  void append(std::span<const std::uint8_t> s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void append(std::string_view s) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  // Grows by n bytes and returns where they start, for writers that fill in place.
  std::uint8_t* extend(std::size_t n) {
    std::size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  void truncate(std::size_t n) {
    if (n < buf_.size()) buf_.resize(n);
  }
  std::span<const std::uint8_t> span() const { return buf_; }

  Bytes freeze() && { return Bytes::from_vector(std::move(buf_)); }
  std::vector<std::uint8_t> into_vector() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace base
