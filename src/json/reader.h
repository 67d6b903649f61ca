#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/error.h"

namespace json {

namespace detail {
// A value quoted in a failure text: cut (at a character boundary) when long,
// so that a megabyte string does not become a megabyte error message.
std::string cut_for_message(std::string_view s);
}  // namespace detail

// A strict pull reader over one complete JSON text. It exists instead of a
// DOM parse because resource reading needs what a DOM forgets or hides: the
// position of every fault, keys seen twice, integers told apart from other
// numbers, and unknown members skipped without building them.
//
// Every reading call returns false on failure and records the first failure;
// once failed, the reader must not be used further except for `take_error`.
// Nesting of arrays and objects (skipped ones included) is limited to
// `kMaxDepth` levels.
class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 127;

  enum class Next { object, array, string, number, boolean, null, end, other };

  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and tells what kind of value starts next.
  Next peek();

  // Text, with escapes decoded and UTF-8 checked. A value of another type
  // fails as a wrong type naming `expected`.
  bool read_string(std::string& out, std::string_view expected = "a string");
  // The same, without copying when the text has no escapes. The view stays
  // valid until the next call on this reader.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  // When the next value is null, consumes it and sets `was_null`.
  bool read_null_if_present(bool& was_null);
  // Reads and discards one value of any type, checking its syntax.
  bool skip_value();

  // Reads an object: `on_member(std::string_view key)` is called for each
  // member with the reader placed at the member's value, which it must read
  // (or skip) completely. The key view is valid only until the value is read.
  template <typename F>
  bool read_object(F&& on_member);
  // Reads an array: `on_element(std::size_t index)` is called for each
  // element with the reader placed at it. `count` receives the number of
  // elements read.
  template <typename F>
  bool read_array(F&& on_element, std::size_t* count = nullptr);

  // After the top-level value: only white space may follow.
  bool finish();

  // Failures. Each records the failure and returns false. `fail` places it at
  // the last byte consumed; `fail_at_next` also counts the next byte, the one
  // that caused it.
  bool fail(JsonError::Kind kind, std::string description);
  bool fail_at_next(JsonError::Kind kind, std::string description);
  // The next value is not what was expected: reports the end of the text, a
  // malformed value, or a wrong type naming the value found and `expected`.
  bool fail_unexpected(std::string_view expected);
  bool fail_missing(std::string_view key);
  bool fail_duplicate(std::string_view key);

  bool failed() const { return error_.has_value(); }
  JsonError take_error() { return std::move(*error_); }

 private:
  struct Number {
    enum class Kind { unsigned_int, negative_int, floating } kind;
    std::uint64_t magnitude;  // for the integer kinds
    std::string_view text;
  };

  bool skip_space_and_peek(char& c, std::string_view eof_context);
  bool open_container();
  void close_container() { --depth_; }
  bool read_key(std::string_view& key);
  bool scan_string(std::string_view& out, std::string* scratch);
  bool decode_escape(std::string& out);
  bool read_number(Number& n);
  bool read_literal(std::string_view word);
  bool fail_eof(std::string_view context);
  static std::string describe_number(const Number& n);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string scratch_;      // decoded values with escapes
  std::string key_scratch_;  // decoded keys with escapes
  std::optional<JsonError> error_;
};

// ---- templates ----

template <typename F>
bool Reader::read_object(F&& on_member) {
  if (!open_container()) return false;
  char c;
  if (!skip_space_and_peek(c, "an object")) return false;
  if (c == '}') {
    ++pos_;
    close_container();
    return true;
  }
  for (;;) {
    if (c != '"') return fail_at_next(JsonError::Kind::syntax, "key must be a string");
    std::string_view key;
    if (!read_key(key)) return false;
    if (!skip_space_and_peek(c, "an object")) return false;
    if (c != ':') return fail_at_next(JsonError::Kind::syntax, "expected `:`");
    ++pos_;
    if (!on_member(key)) return false;
    if (!skip_space_and_peek(c, "an object")) return false;
    if (c == '}') {
      ++pos_;
      close_container();
      return true;
    }
    if (c != ',') return fail_at_next(JsonError::Kind::syntax, "expected `,` or `}`");
    ++pos_;
    if (!skip_space_and_peek(c, "an object")) return false;
    if (c == '}') return fail_at_next(JsonError::Kind::trailing_comma, "trailing comma");
  }
}

template <typename F>
bool Reader::read_array(F&& on_element, std::size_t* count) {
  if (!open_container()) return false;
  std::size_t n = 0;
  char c;
  if (!skip_space_and_peek(c, "an array")) return false;
  if (c != ']') {
    for (;;) {
      if (!on_element(n)) return false;
      ++n;
      if (!skip_space_and_peek(c, "an array")) return false;
      if (c == ']') break;
      if (c != ',') return fail_at_next(JsonError::Kind::syntax, "expected `,` or `]`");
      ++pos_;
      if (!skip_space_and_peek(c, "an array")) return false;
      if (c == ']') return fail_at_next(JsonError::Kind::trailing_comma, "trailing comma");
    }
  }
  ++pos_;
  close_container();
  if (count) *count = n;
  return true;
}

}  // namespace json
