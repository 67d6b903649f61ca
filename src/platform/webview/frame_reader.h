#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Splits the browser's debugging pipe into its NUL-terminated messages. The
// peer is outside input: a message longer than the bound is an error rather
// than an ever-growing buffer.
namespace platform::webview {

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Appends bytes read from the pipe; returns the messages they complete.
  // After an error the reader stays failed.
  base::Result<std::vector<std::string>, std::string> feed(std::string_view bytes);

 private:
  std::size_t max_message_;
  std::string partial_;
  bool failed_ = false;
};

}  // namespace platform::webview
