/*
 * Reads JSON tokens from `text_` by moving the cursor `pos_` forward. `peek` skips whitespace and
 * classifies the next value by its first byte; the typed readers check that class, then consume
 * and verify the token. Every failure ends in `fail`, which records an error and returns false, so
 * callers just pass the false upwards. Strings come back as views into the text or, once an escape
 * has been decoded, into a scratch buffer. `skip_value` walks over unwanted values with the same
 * checks, and `finish` refuses anything after the top-level value.
 */
#include "json/reader.h"

#include <array>
#include <cstring>

#include "base/utf8.h"
#include "json/detail/utf8.h"

namespace json {
namespace {

using Kind = JsonError::Kind;

// What a byte means inside a string, so the common case (plain ASCII) costs
// one table look-up per byte.
enum ByteClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };

// Gives each byte value one class, at compile time. Byte 0x7f counts as plain, because JSON
// forbids only the control characters below 0x20 in a string.
constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> t{};
  // The counter is an int because an 8-bit one could never reach 256.
  for (int i = 0; i < 256; ++i) {
    if (i < 0x20) {
      t[i] = kControl;
    } else if (i == '"') {
      t[i] = kQuote;
    } else if (i == '\\') {
      t[i] = kBackslash;
    } else if (i >= 0x80) {
      t[i] = kHigh;
    } else {
      t[i] = kPlain;
    }
  }
  return t;
}
constexpr auto kStringClasses = make_string_classes();

// These four are all the whitespace JSON allows; `std::isspace` would also accept a form feed or
// vertical tab.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a byte that is no hexadecimal digit, so callers must test the sign before using
// the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

// Shortens long input for an error text without splitting a UTF-8 character. If a two-byte
// character covers bytes 99 and 100, `s[100]` is a continuation byte, so the cut moves back to 99
// and drops the whole character.
std::string cut_for_message(std::string_view s) {
  constexpr std::size_t kLimit = 100;
  if (s.size() <= kLimit) return std::string(s);
  // The string is longer than the limit here, so reading `s[end]` stays in range.
  std::size_t end = kLimit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

}  // namespace detail

// Consumes whitespace but never the value. The class is only a promise from the first byte: `tru`
// is classed as a boolean, and the error appears when the literal is read.
Reader::Next Reader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return Next::end;
  switch (text_[pos_]) {
    case '{':
      return Next::object;
    case '[':
      return Next::array;
    case '"':
      return Next::string;
    case 't':
    case 'f':
      return Next::boolean;
    case 'n':
      return Next::null;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Next::number;
    default:
      return Next::other;
  }
}

// For places where punctuation or a key is due. `c` is set only on success; at the end of the
// text, `eof_context` names what was left unfinished.
bool Reader::skip_space_and_peek(char& c, std::string_view eof_context) {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return fail_eof(eof_context);
  c = text_[pos_];
  return true;
}

// The cursor must be on the opening bracket. The depth is tested before the bracket is consumed,
// so a refused one leaves `depth_` unchanged.
bool Reader::open_container() {
  if (depth_ >= kMaxDepth) return fail_at_next(Kind::nesting_too_deep, "recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

// Always returns false, so a caller can write `return fail(...)`. The line and column are worked
// out by rescanning the text, a cost paid only on failure.
bool Reader::fail(JsonError::Kind kind, std::string description) {
  // The first error wins; a later failure while callers unwind must not hide the cause.
  if (error_) return false;
  std::size_t stop = pos_ < text_.size() ? pos_ : text_.size();
  JsonError e;
  e.kind = kind;
  e.description = std::move(description);
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = stop - line_start;
  error_ = std::move(e);
  return false;
}

// Takes the offending byte into the column by stepping over it first; at the end of the text there
// is nothing to step over.
bool Reader::fail_at_next(JsonError::Kind kind, std::string description) {
  if (pos_ < text_.size()) ++pos_;
  return fail(kind, std::move(description));
}

bool Reader::fail_eof(std::string_view context) {
  // The error is placed at the end of the text, wherever the caller noticed it.
  pos_ = text_.size();
  return fail(Kind::premature_end, "EOF while parsing " + std::string(context));
}

// Leaves the cursor alone, so the column is that of the last byte the caller consumed.
bool Reader::fail_missing(std::string_view key) {
  return fail(Kind::missing, "missing field `" + std::string(key) + "`");
}

bool Reader::fail_duplicate(std::string_view key) {
  return fail(Kind::duplicate, "duplicate field `" + std::string(key) + "`");
}

// Quotes the number as it was written. An integer too large for 64 bits is called floating point,
// in line with how `read_number` classes it.
std::string Reader::describe_number(const Number& n) {
  if (n.kind == Number::Kind::floating) return "floating point `" + std::string(n.text) + "`";
  return "integer `" + std::string(n.text) + "`";
}

// Consumes the unwanted scalar before failing, so the column is that of its last byte. For an
// object or array only the opening bracket is consumed. If the value is itself malformed, that
// error is reported instead of the wrong type.
bool Reader::fail_unexpected(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Next::end:
      return fail_eof("a value");
    case Next::other:
      return fail_at_next(Kind::syntax, "expected value");
    case Next::object:
      ++pos_;
      found = "map";
      break;
    case Next::array:
      ++pos_;
      found = "sequence";
      break;
    case Next::null:
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case Next::boolean: {
      bool value = text_[pos_] == 't';
      if (!read_literal(value ? "true" : "false")) return false;
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Next::number: {
      Number n;
      if (!read_number(n)) return false;
      found = describe_number(n);
      break;
    }
    case Next::string: {
      std::string_view s;
      if (!scan_string(s, &scratch_)) return false;
      found = "string \"" + detail::cut_for_message(s) + "\"";
      break;
    }
  }
  return fail(Kind::wrong_type, "invalid type: " + found + ", expected " + std::string(expected));
}

// ---- strings ----

bool Reader::scan_string(std::string_view& out, std::string* scratch) {
  // At the opening quote.
  ++pos_;
  // Content starts after the quote. Until an escape turns up, nothing is copied and the result can
  // be a view of this stretch of the text.
  const std::size_t start = pos_;
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  bool copying = false;
  for (;;) {
    // Plain bytes are taken as a run, so that copying, when needed, is one append per run.
    const std::size_t run = pos_;
    while (pos_ < size && kStringClasses[data[pos_]] == kPlain) ++pos_;
    if (copying) scratch->append(text_.substr(run, pos_ - run));
    if (pos_ >= size) return fail_eof("a string");
    switch (kStringClasses[data[pos_]]) {
      case kQuote:
        // The view borrows from `text_` or from the scratch buffer; in the second case it lasts
        // only until that buffer is used again.
        out = copying ? std::string_view(*scratch) : text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      case kBackslash:
        if (!copying) {
          // Only validating: decode into a throw-away buffer.
          if (!scratch) scratch = &scratch_;
          // At the first escape, everything read so far moves into the buffer. For `ab\n`, the
          // buffer gets `ab` here and the newline from `decode_escape`; later runs are appended to
          // it.
          scratch->assign(text_.substr(start, pos_ - start));
          copying = true;
        }
        if (!decode_escape(*scratch)) return false;
        break;
      case kControl:
        return fail_at_next(Kind::syntax,
                            "control character (\\u0000-\\u001F) found while parsing a string");
      default: {  // kHigh
        // Receives the number of bytes left, so a character cut off by the end of the text counts
        // as malformed.
        std::size_t len = detail::utf8_sequence_length(data + pos_, size - pos_);
        if (len == 0) return fail_at_next(Kind::syntax, "invalid UTF-8 in string");
        if (copying) scratch->append(text_.substr(pos_, len));
        pos_ += len;
        break;
      }
    }
  }
}

bool Reader::decode_escape(std::string& out) {
  // At the backslash; leaves the position after the escape.
  ++pos_;
  if (pos_ >= text_.size()) return fail_eof("a string");
  char c = text_[pos_];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      // Entered with the cursor on the byte before the first digit, and left on the last digit.
      // The shared step at the end of the function then moves past it.
      auto read_hex4 = [&](std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
          ++pos_;
          if (pos_ >= text_.size()) return fail_eof("a string");
          int d = hex_digit(text_[pos_]);
          if (d < 0) return fail_at_next(Kind::syntax, "invalid escape");
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
      };
      std::uint32_t cp;
      if (!read_hex4(cp)) return false;
      // The second half of a surrogate pair means nothing without the first, so it cannot start an
      // escape.
      if (cp >= 0xdc00 && cp <= 0xdfff) {
        return fail_at_next(Kind::syntax, "lone trailing surrogate in hex escape");
      }
      if (cp >= 0xd800 && cp <= 0xdbff) {
        // A low surrogate escape must follow directly.
        for (char want : {'\\', 'u'}) {
          ++pos_;
          if (pos_ >= text_.size()) return fail_eof("a string");
          if (text_[pos_] != want) {
            return fail_at_next(Kind::syntax, "lone leading surrogate in hex escape");
          }
        }
        std::uint32_t low;
        if (!read_hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) {
          return fail_at_next(Kind::syntax, "lone leading surrogate in hex escape");
        }
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      // `cp` is never a surrogate here and is at most 0x10ffff, so it always has a UTF-8 form.
      base::append_utf8(out, static_cast<char32_t>(cp));
      break;
    }
    default:
      return fail_at_next(Kind::syntax, "invalid escape");
  }
  ++pos_;
  return true;
}

// Keys have their own buffer, so an escaped key stays readable while its value is decoded into
// `scratch_`. Reading another escaped key, for example in a nested object, overwrites it.
bool Reader::read_key(std::string_view& key) { return scan_string(key, &key_scratch_); }

// The view may point into `scratch_`, so use or copy it before the next string is read.
bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != Next::string) return fail_unexpected(expected);
  return scan_string(out, &scratch_);
}

// Copies the text, so the result outlives later reads; on failure `out` is not changed.
bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view v;
  if (!read_string_view(v, expected)) return false;
  out.assign(v);
  return true;
}

// ---- numbers and literals ----

bool Reader::read_number(Number& n) {
  // The caller must have seen `Next::number`, because the first byte is read without a bounds
  // check.
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  auto digit_at = [&](std::size_t i) { return i < size && text_[i] >= '0' && text_[i] <= '9'; };
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (pos_ >= size) return fail_eof("a value");
  // A leading zero must stand alone: `0` and `0.5` pass, while `01` is refused at the 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return fail_at_next(Kind::syntax, "invalid number");
  } else if (digit_at(pos_)) {
    while (digit_at(pos_)) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying. With 1844674407370955161 so far, a 5 still fits and gives
      // UINT64_MAX, while a 6 sets the flag. The product may then wrap, but the number is classed
      // as floating and its magnitude is not used by the integer readers.
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  } else {
    return fail_at_next(Kind::syntax, "invalid number");
  }
  bool floating = false;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= size) return fail_eof("a value");
    if (!digit_at(pos_)) return fail_at_next(Kind::syntax, "invalid number");
    while (digit_at(pos_)) ++pos_;
    // The spelling decides, not the value: `1.0` and `1e2` are floating, so integer fields refuse
    // them.
    floating = true;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail_eof("a value");
    if (!digit_at(pos_)) return fail_at_next(Kind::syntax, "invalid number");
    while (digit_at(pos_)) ++pos_;
    floating = true;
  }
  n.text = text_.substr(start, pos_ - start);
  n.magnitude = magnitude;
  // Integers beyond 64 bits are floating-point numbers, like any other number
  // a 64-bit field cannot hold exactly.
  if (floating || overflow || (negative && magnitude > (std::uint64_t{1} << 63))) {
    // The negative limit is 2^63, so -9223372036854775808 stays an integer and
    // -9223372036854775809 does not.
    n.kind = Number::Kind::floating;
  } else {
    n.kind = negative ? Number::Kind::negative_int : Number::Kind::unsigned_int;
  }
  return true;
}

// Checks only the word itself. In `nullx` the `x` is left for whatever reads next to refuse.
bool Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail_eof("a value");
    if (text_[pos_] != expected) return fail_at_next(Kind::syntax, "invalid literal");
    ++pos_;
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  if (peek() != Next::boolean) return fail_unexpected("a boolean");
  // Set from the first letter before the word is verified, so `out` may have changed even when the
  // read fails.
  out = text_[pos_] == 't';
  return read_literal(out ? "true" : "false");
}

// The return value tells whether reading can go on, not whether a null was found. If there is
// none, the value stays unread for the next call.
bool Reader::read_null_if_present(bool& was_null) {
  was_null = peek() == Next::null;
  return !was_null || read_literal("null");
}

bool Reader::read_i64(std::int64_t& out) {
  if (peek() != Next::number) return fail_unexpected("i64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::floating:
      return fail(Kind::wrong_type, "invalid type: " + describe_number(n) + ", expected i64");
    // The subtraction is unsigned and wraps: 7 becomes 2^64 - 7, which converts to -7, and 2^63
    // becomes INT64_MIN without signed overflow.
    case Number::Kind::negative_int:
      // Magnitude is at most 2^63 here.
      out = static_cast<std::int64_t>(0 - n.magnitude);
      return true;
    case Number::Kind::unsigned_int:
      // Magnitudes between 2^63 and 2^64 - 1 are still integers, hence a range error and not a
      // type error.
      if (n.magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(Kind::out_of_range,
                    "invalid value: integer `" + std::string(n.text) + "`, expected i64");
      }
      out = static_cast<std::int64_t>(n.magnitude);
      return true;
  }
  return false;
}

bool Reader::read_u64(std::uint64_t& out) {
  if (peek() != Next::number) return fail_unexpected("u64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::floating:
      return fail(Kind::wrong_type, "invalid type: " + describe_number(n) + ", expected u64");
    case Number::Kind::negative_int:
      if (n.magnitude == 0) {  // "-0"
        out = 0;
        return true;
      }
      // A negative integer has the right type but the wrong range, unlike a fraction, which is a
      // type error.
      return fail(Kind::out_of_range,
                  "invalid value: integer `" + std::string(n.text) + "`, expected u64");
    case Number::Kind::unsigned_int:
      out = n.magnitude;
      return true;
  }
  return false;
}

// Moves past one value of any kind, calling itself for members and elements. Syntax is still
// checked, so a malformed value under an ignored key fails the whole read.
bool Reader::skip_value() {
  switch (peek()) {
    case Next::object:
      return read_object([this](std::string_view) { return skip_value(); });
    case Next::array:
      return read_array([this](std::size_t) { return skip_value(); });
    case Next::string: {
      std::string_view ignored;
      // No buffer is passed, because the text is unwanted; escapes are still decoded, to check
      // them.
      return scan_string(ignored, nullptr);
    }
    case Next::number: {
      Number ignored;
      return read_number(ignored);
    }
    case Next::boolean:
      return read_literal(text_[pos_] == 't' ? "true" : "false");
    case Next::null:
      return read_literal("null");
    case Next::end:
      return fail_eof("a value");
    case Next::other:
      return fail_at_next(Kind::syntax, "expected value");
  }
  return false;
}

// To be called after the top-level value. Whitespace may follow it; any other byte is an error,
// reported at that byte.
bool Reader::finish() {
  if (peek() != Next::end) return fail_at_next(Kind::trailing_content, "trailing characters");
  return true;
}

}  // namespace json
