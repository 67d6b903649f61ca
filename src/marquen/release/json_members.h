#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "json/reader.h"

// Strict reading of small signed JSON records (release index, installer
// declaration, installation record): listed members once each, required
// ones present, unknown ones skipped.
namespace marquen::release::json_members {

using json::Reader;

// The members of one object: which were seen, so that a repeated one and a
// missing required one are told.
template <std::size_t N>
class Members {
 public:
  explicit Members(std::array<std::string_view, N> names, std::array<bool, N> required)
      : names_(names), required_(required) {}

  // The index of `key`, N when it is not listed; a listed key met a second
  // time fails the reader.
  std::size_t find(Reader& r, std::string_view key, bool& ok) {
    ok = true;
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] != key) continue;
      if (seen_[i]) ok = r.fail_duplicate(key);
      seen_[i] = true;
      return i;
    }
    return N;
  }

  bool finish(Reader& r) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (required_[i] && !seen_[i]) return r.fail_missing(names_[i]);
    }
    return true;
  }

 private:
  std::array<std::string_view, N> names_;
  std::array<bool, N> required_;
  std::array<bool, N> seen_{};
};

// The reader's containers expect the caller to have looked at what comes.
template <typename F>
bool object(Reader& r, F&& on_member) {
  if (r.peek() != Reader::Next::object) return r.fail_unexpected("an object");
  return r.read_object(std::forward<F>(on_member));
}

template <typename F>
bool array(Reader& r, F&& on_element) {
  if (r.peek() != Reader::Next::array) return r.fail_unexpected("an array");
  return r.read_array(std::forward<F>(on_element));
}

inline bool read_optional_text(Reader& r, std::optional<std::string>& out) {
  bool was_null = false;
  if (!r.read_null_if_present(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!r.read_string(s, "a string or null")) return false;
  out = std::move(s);
  return true;
}

template <typename T, typename F>
base::Result<T, std::string> read_document(std::string_view json, F&& read) {
  Reader r(json);
  T out;
  if (!read(r, out) || !r.finish()) return base::make_unexpected(r.take_error().message());
  return out;
}


}  // namespace marquen::release::json_members
