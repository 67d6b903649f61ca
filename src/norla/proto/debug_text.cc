/*
 * Writes scalars, strings and bytes in the debug text form by appending to the caller's string.
 * Numbers share one to_chars path, strings are quoted and escaped, and bytes are reduced to their
 * length.
 */
#include "norla/proto/debug_text.h"

#include <charconv>
#include <cmath>

namespace norla::proto {

namespace {

// The buffer outsizes the longest result (a 64-bit integer takes at most 20 characters), so the
// error code is not consulted. to_chars writes no terminator; r.ptr marks the end.
template <typename T>
void append_chars(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    append_chars(out, v);
  }
}

}  // namespace

void append_debug(std::string& out, bool v) { out += v ? "true" : "false"; }
void append_debug(std::string& out, std::int32_t v) { append_chars(out, v); }
void append_debug(std::string& out, std::int64_t v) { append_chars(out, v); }
void append_debug(std::string& out, std::uint32_t v) { append_chars(out, v); }
void append_debug(std::string& out, std::uint64_t v) { append_chars(out, v); }
void append_debug(std::string& out, float v) { append_float(out, v); }
void append_debug(std::string& out, double v) { append_float(out, v); }

void append_debug(std::string& out, const std::string& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : v) {
    // char may be signed, and a byte from 0x80 up would then compare as below 0x20. Unsigned, such
    // bytes pass through and UTF-8 text stays readable.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const base::Bytes& v) {
  out += '<';
  append_chars(out, v.size());
  out += " bytes>";
}

}  // namespace norla::proto
