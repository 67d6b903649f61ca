/*
 * Turns log records into single-line JSON objects and passes them to a spdlog logger.
 * format_json_line appends the parts of a record to one string in a fixed order, using helpers
 * that escape text and print times and numbers without a format string. The sink does this work in
 * the thread that logs, then hands over the finished line.
 */
#include "base/log_json.h"

#include "base/utf8.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <ctime>

namespace base::log {


// Invalid UTF-8 becomes U+FFFD so that every line stays valid JSON.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Most text needs no escaping: copy such runs whole.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      // Ends the run at the bytes that need an escape or a UTF-8 check.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = base::utf8_sequence_length(s, i);
      if (n == 0) {
        out += "\ufffd";
        // Skips a single byte and tries again at the next, so "\xff\xfe" gives two replacement
        // characters.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1
  // microsecond gives secs 0 and frac -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  // gmtime_r fills the local tm, while gmtime would share one static buffer between threads that
  // log at once.
  gmtime_r(&secs, &tm);
  // Written by hand: a formatted print costs more than the rest of a record.
  char buf[27];
  // Fills the digits from right to left, so short values get leading zeros: put(5, 3, 2) writes
  // "03". Digits beyond the width are lost.
  auto put = [&](int at, long v, int width) {
    for (int k = width - 1; k >= 0; --k) {
      buf[at + k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, tm.tm_year + 1900, 4);
  buf[4] = '-';
  put(5, tm.tm_mon + 1, 2);
  buf[7] = '-';
  put(8, tm.tm_mday, 2);
  buf[10] = 'T';
  put(11, tm.tm_hour, 2);
  buf[13] = ':';
  put(14, tm.tm_min, 2);
  buf[16] = ':';
  put(17, tm.tm_sec, 2);
  buf[19] = '.';
  put(20, frac, 6);
  buf[26] = 'Z';
  out.append(buf, sizeof buf);
}

void append_value(std::string& out, const Value& v) {
  char buf[32];
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::string>) {
          append_json_string(out, x);
        } else if constexpr (std::is_same_v<X, double>) {
          // JSON has no literal for infinity or NaN.
          if (!std::isfinite(x)) {
            out += "null";
          } else {
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, which fits in 32 bytes.
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, p);
          }
        } else {
          // Reached by the two 64-bit integer types, which need at most 20 characters.
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, p);
        }
      },
      v);
}

class SpdlogJsonSink final : public Sink {
 public:
  explicit SpdlogJsonSink(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
  void write(const Record& r) override {
    std::string line = format_json_line(r);
    // The record's own level is already in the JSON, so each line goes out at info; a logger set
    // above info would drop them all. The line is passed as a plain message, not as a format
    // string, so its braces are left alone.
    logger_->log(spdlog::level::info, std::string_view(line));
  }
  void flush() override { logger_->flush(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

std::string format_json_line(const Record& r) {
  std::string out;
  // Only an estimate to save reallocations; escapes and long values can still make the string
  // grow.
  out.reserve(160 + r.target.size() + r.message.size() + 32 * r.fields.size());
  out += "{\"timestamp\":\"";
  append_timestamp(out, r.time);
  out += "\",\"level\":\"";
  out += level_name(r.level);
  // The message opens the fields object, so each later field can put a comma before itself and an
  // empty list needs no special case.
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, r.message);
  for (const auto& f : r.fields) {
    out.push_back(',');
    append_json_string(out, f.key);
    out.push_back(':');
    append_value(out, f.value);
  }
  out += "},\"target\":";
  append_json_string(out, r.target);
  out.push_back('}');
  return out;
}

std::shared_ptr<Sink> make_spdlog_json_sink(std::shared_ptr<spdlog::logger> logger) {
  return std::make_shared<SpdlogJsonSink>(std::move(logger));
}

}  // namespace base::log
