/*
 * Converts between date-time text and a count of UTC seconds plus nanoseconds. The reader walks
 * the text once with a Cursor, stops at the first fault, checks the ranges of the date and time
 * only when the whole text has the right shape, and then turns the date into days and takes the
 * offset off. The writer goes the other way, splitting the seconds into days and time of day. Both
 * rest on a pair of inverse day-number functions that work in 400-year eras of 146097 days.
 */
#include "base/timestamp.h"

#include <cstdio>

namespace base {
namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are lowered first: -1 gives era -1 and
  // yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Undoes days_from_civil step by step: 19782 gives doe 8765, yoe 23, doy 365 and mp 11, hence day
// 29 of month 2. January and February then get back the year that was taken off.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be known to lie in 1 to 12, as it indexes the table.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view t) : t_(t) {}

  bool at_end() const { return i_ >= t_.size(); }
  // The end reads as '\0', which is no digit, space or separator, so callers need no end check of
  // their own before they compare.
  char peek() const { return at_end() ? '\0' : t_[i_]; }
  // Moves without a bounds check; callers step only over characters they have just matched, which
  // keeps i_ within the text for rest().
  void advance(std::size_t n = 1) { i_ += n; }
  std::string_view rest() const { return t_.substr(i_); }

  // Returns whether any white space was skipped.
  bool skip_space() {
    std::size_t start = i_;
    while (!at_end()) {
      char c = t_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
      ++i_;
    }
    return i_ != start;
  }

  // Reads exactly n digits and leaves any further ones for the next step. On failure the digits
  // already read stay consumed, which is harmless as the reader then gives up.
  bool digits(std::size_t n, int& out) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }

  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

unexpected<TimestampError> fault(std::string_view what) {
  return make_unexpected(TimestampError{"invalid date-time: " + std::string(what)});
}

// Tests whether a begins with b. Only a is folded to upper case, so b must be given in upper case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<Timestamp, TimestampError> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int year, month, day, hour, minute, second;
  auto number = [&](std::size_t n, int& out) {
    c.skip_space();
    return c.digits(n, out);
  };
  auto separator = [&](char sep) {
    c.skip_space();
    return c.eat(sep);
  };

  if (!number(4, year)) return fault("expected four digits of year");
  if (!separator('-')) return fault("expected `-` after the year");
  if (!number(2, month)) return fault("expected two digits of month");
  if (!separator('-')) return fault("expected `-` after the month");
  if (!number(2, day)) return fault("expected two digits of day");
  // Remembered because white space alone may stand between date and time, while a `T` may also
  // have space around it.
  bool spaced = c.skip_space();
  if (!c.eat('T') && !c.eat('t') && !spaced) {
    return fault("expected `T`, `t` or a space between the date and the time");
  }
  if (!number(2, hour)) return fault("expected two digits of hour");
  if (!separator(':')) return fault("expected `:` after the hour");
  if (!number(2, minute)) return fault("expected two digits of minute");
  if (!separator(':')) return fault("expected `:` after the minute");
  if (!number(2, second)) return fault("expected two digits of second");

  std::uint32_t nanos = 0;
  if (c.eat('.')) {
    std::size_t count = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Nine digits fit in 32 bits; later ones are read but dropped, so the value is cut off and
      // not rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      c.advance();
    }
    if (count == 0) return fault("expected digits after `.`");
    // Scales a short fraction to nanoseconds: ".5" leaves 5 with count 1, and eight more steps
    // make it 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  int offset_minutes = 0;
  c.skip_space();
  if (c.eat('Z') || c.eat('z')) {
  } else if (equal_ignoring_ascii_case(c.rest(), "UTC")) {
    c.advance(3);
  } else {
    int sign;
    if (c.eat('+')) {
      sign = 1;
    } else if (c.eat('-')) {
      sign = -1;
    } else if (c.rest().substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      c.advance(3);
      sign = -1;
    } else {
      return fault(c.at_end() ? "missing offset" : "invalid offset");
    }
    int oh, om;
    if (!number(2, oh)) return fault("expected two digits of offset hours");
    c.skip_space();
    // The result is ignored because the colon is optional: "+08:00", "+0800" and "+08 00" all read
    // alike.
    c.eat(':');
    if (!number(2, om)) return fault("expected two digits of offset minutes");
    if (oh > 23) return fault("offset hours out of range");
    if (om > 59) return fault("offset minutes out of range");
    offset_minutes = sign * (oh * 60 + om);
  }
  c.skip_space();
  if (!c.at_end()) return fault("trailing characters");

  // The month is checked before the day, since days_in_month depends on it.
  if (month < 1 || month > 12) return fault("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return fault("day out of range for the month");
  }
  if (hour > 23) return fault("hour out of range");
  if (minute > 59) return fault("minute out of range");
  if (second > 60) return fault("second out of range");
  // A leap second is accepted at any minute and kept as second 59 plus a full second of nanos, so
  // ":60.5" gives 1500000000.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }

  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC for a positive offset, so it is subtracted: 16:30 at +08:00 becomes
  // 08:30.
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second -
                         static_cast<std::int64_t>(offset_minutes) * 60;
  return Timestamp{seconds, nanos};
}

std::string format_rfc3339(Timestamp t) {
  // Rounds down for instants before 1970: -1 second gives day -1 and 86399 seconds into it, where
  // plain division would give day 0 and a negative time.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); };
  auto split = [&](std::int64_t secs) {
    std::int64_t days = floor_div(secs, 86400);
    return std::pair{civil_from_days(days), secs - days * 86400};
  };
  int offset_minutes = 0;
  auto [civil, in_day] = split(t.seconds);
  // Shifts the local date back into four-digit years: 10000-01-01T04:00 in UTC is written as
  // 9999-12-31T04:01 with -23:59.
  if (civil.year == 10000) offset_minutes = -(23 * 60 + 59);
  if (civil.year == -1) offset_minutes = 23 * 60 + 59;
  if (offset_minutes != 0) std::tie(civil, in_day) = split(t.seconds + offset_minutes * 60);

  bool leap = t.nanos >= kNanosPerSecond;
  std::uint32_t nanos = t.nanos % kNanosPerSecond;
  int second = static_cast<int>(in_day % 60);
  // The offsets used here are whole minutes, so a stored second of 59 is still 59 after the shift.
  if (leap && second == 59) second = 60;

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(civil.year), civil.month, civil.day,
                        static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60), second);
  std::string out(buf, static_cast<std::size_t>(n));
  // A nonzero value has a digit other than 0, so the trimming below stops before it reaches the
  // point.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
  return out;
}

}  // namespace base
