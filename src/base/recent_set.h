#pragma once

// A set that remembers only its latest entries: once it holds `capacity`,
// each new entry makes the oldest one go. For ids of things that ended,
// kept so that a repeat is refused, without a record of every one kept for
// the whole life of a long session.

#include <cstddef>
#include <deque>
#include <unordered_set>
#include <utility>

namespace base {

template <typename T>
class RecentSet {
 public:
  explicit RecentSet(std::size_t capacity) : capacity_(capacity) {}

  void insert(T value) {
    if (capacity_ == 0 || !set_.insert(value).second) return;
    order_.push_back(std::move(value));
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  bool contains(const T& value) const { return set_.contains(value); }
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<T> set_;
  std::deque<T> order_;  // oldest first
};

}  // namespace base
