#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace virtualdesktop::transport {

// A first-in, first-out queue in one circular buffer: a steady flow through
// it reuses the same storage instead of allocating as it goes. The storage
// doubles when full and, above kKept slots, halves once a quarter of it is
// in use, so that a burst does not pin its peak size. Its size is always a
// power of two, so that a position wraps with a mask.
template <typename T>
class Ring {
 public:
  // Enough for the chunks of a 1 MiB frame while its receipts are on the way.
  static constexpr std::size_t kKept = 128;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    // Made in place, without a temporary to move from: a free slot holds a
    // default value.
    T* slot = &next_slot();
    std::destroy_at(slot);
    std::construct_at(slot, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  // Appends the default value a free slot holds, for the caller to fill in.
  T& push_default() {
    T& slot = next_slot();
    ++size_;
    return slot;
  }

  void pop_front() {
    // Lets go of what the element holds now.
    std::destroy_at(&slots_[head_]);
    std::construct_at(&slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    if (slots_.size() > kKept && size_ <= slots_.size() / 4) move_to(slots_.size() / 2);
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator(const Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return ring_->slots_[(ring_->head_ + i_) & (ring_->slots_.size() - 1)]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const Ring* ring_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // The free slot after the last element, the storage grown first if full.
  T& next_slot() {
    if (size_ == slots_.size()) move_to(slots_.empty() ? 8 : 2 * slots_.size());
    return slots_[(head_ + size_) & (slots_.size() - 1)];
  }

  // New storage of `n` slots (a power of two, at least size_), the elements
  // first in order.
  void move_to(std::size_t n) {
    std::vector<T> fresh(n);
    for (std::size_t i = 0; i < size_; ++i) fresh[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(fresh);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace virtualdesktop::transport
