#pragma once

#include <cstdlib>

namespace platform::x11data {

// Owns one xcb reply (malloc'd by xcb) and frees it.
template <typename T>
struct XcbReply {
  T* p;
  explicit XcbReply(T* v) : p(v) {}
  XcbReply(const XcbReply&) = delete;
  XcbReply& operator=(const XcbReply&) = delete;
  ~XcbReply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace platform::x11data
