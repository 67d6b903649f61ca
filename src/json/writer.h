#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Compact JSON output: no white space between tokens. Callers (the codecs)
// place the separators; the writer escapes texts and formats numbers.
class Writer {
 public:
  // Request bodies are small; 128 bytes cover most without growing.
  Writer() { out_.reserve(128); }

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }

  // A JSON string: `"` and `\` escaped, \b \t \n \f \r as short escapes, the
  // other control characters as \u00xx (lower-case hexadecimal), everything
  // else as its UTF-8 bytes. A byte sequence that is not UTF-8 is written as
  // U+FFFD, so the output is always valid JSON.
  void string(std::string_view s);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void boolean(bool v) { out_.append(v ? "true" : "false"); }

  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace json
