#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// An instant in UTC with nanosecond resolution: seconds since
// 1970-01-01T00:00:00Z and the nanoseconds within that second. A leap second
// (":60") is held as the second ":59" with `nanos` from 1000000000 up, the way
// the peer link expects it (it refuses such values as expiries).
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Why a text is not a date-time; the message begins "invalid date-time: ".
struct TimestampError {
  std::string message;
};

// Reads an RFC 3339 date-time together with the relaxations the services'
// texts need: "T", "t" or white space between date and time; "Z", "z", "UTC"
// in any case, or a signed offset whose sign may be "+", "-" or U+2212 and
// whose minutes may follow the hours directly, after ":" or after white space;
// white space before each number, around the separators and after the offset.
// A fraction of any length keeps its first nine digits. Every number must have
// exactly the digits RFC 3339 gives it (a four-digit year), the offset's
// minutes are required, and impossible dates and times are refused.
Result<Timestamp, TimestampError> parse_rfc3339(std::string_view text);

// "2024-02-29T23:59:59.5Z": UTC, the fraction only when there is one and
// without trailing zeros. The few instants that offsets can push into the year
// -1 or 10000 are written with the offset +23:59 or -23:59 so that they read
// back; values beyond those (never produced by the reader) get years that
// RFC 3339 cannot express.
std::string format_rfc3339(Timestamp t);

}  // namespace base
