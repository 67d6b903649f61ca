/*
 * Turns texts and integers into JSON tokens appended to one output buffer. A text is copied in
 * runs: plain bytes and valid UTF-8 sequences only move the index, and the pending run is flushed
 * when a byte needs replacing.
 */
#include "json/writer.h"

#include <charconv>

#include "json/detail/utf8.h"

namespace json {

void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    unsigned char c = data[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = detail::utf8_sequence_length(data + i, s.size() - i);
      if (len != 0) {
        i += len;
        continue;
      }
      // Only one byte is replaced before scanning resumes at the next, so a malformed sequence of
      // three bytes can yield three replacement characters.
      flush();
      out_.append("\xEF\xBF\xBD");
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\r':
        out_.append("\\r");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xf]);
        break;
    }
    // The escaped byte is already written, so the next run starts after it.
    run = ++i;
  }
  flush();
  out_.push_back('"');
}

void Writer::integer(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

}  // namespace json
