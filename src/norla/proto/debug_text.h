#pragma once

// Pieces of the debug text form of messages used in log records:
// `Name{field: value, other: [1, 2], text: "a\"b", data: <3 bytes>, absent: None}`.
// Bytes fields show only their length: they carry payloads (and sometimes
// key material) that do not belong in a log line.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "norla/proto/box.h"

namespace norla::proto {

void append_debug(std::string& out, bool v);
void append_debug(std::string& out, std::int32_t v);
void append_debug(std::string& out, std::int64_t v);
void append_debug(std::string& out, std::uint32_t v);
void append_debug(std::string& out, std::uint64_t v);
void append_debug(std::string& out, float v);
void append_debug(std::string& out, double v);
void append_debug(std::string& out, const std::string& v);
void append_debug(std::string& out, const base::Bytes& v);

template <typename M>
  requires requires(const M& m, std::string& s) { m.append_debug_text(s); }
void append_debug(std::string& out, const M& m) {
  m.append_debug_text(out);
}

template <typename T>
void append_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  append_debug(out, *v);
}

template <typename T>
void append_debug(std::string& out, const Box<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  append_debug(out, *v);
}

template <typename T>
void append_debug(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug(out, v[i]);
  }
  out += ']';
}

template <typename K, typename V>
void append_debug(std::string& out, const std::map<K, V>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, key);
    out += ": ";
    append_debug(out, value);
  }
  out += '}';
}

// Writes the separator and `name: ` of one field of a message's text.
inline void append_field_name(std::string& out, bool first, std::string_view name) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
}

}  // namespace norla::proto
