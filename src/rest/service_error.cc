/*
 * Builds a ServiceError from an error response, gives access to its parts, and turns retry delays
 * such as "1.5s" into nanoseconds. A response becomes a rejection whether or not its body can be
 * read: a readable body supplies message, reason, delay and metadata, any other supplies its first
 * bytes as the message. The delay is computed in integers after the decimal text has been read as
 * a double, so the rounding to nanoseconds is exact.
 */
#include "rest/service_error.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "rest/text.h"

namespace rest {

std::optional<std::uint16_t> ServiceError::status() const {
  if (auto* u = unreadable()) return u->status;
  if (auto* r = rejected()) return r->status;
  return std::nullopt;
}

// Null means either that this is no rejection or that the rejection has no reason. The pointer
// refers into this object, so it must not outlive it.
const std::string* ServiceError::reason() const {
  auto* r = rejected();
  return r && r->reason ? &*r->reason : nullptr;
}

const std::string* ServiceError::metadata_value(std::string_view name) const {
  auto* r = rejected();
  if (!r) return nullptr;
  auto it = r->metadata.find(std::string(name));
  return it == r->metadata.end() ? nullptr : &it->second;
}

std::string ServiceError::text() const {
  if (auto* n = no_answer()) return "no answer: " + n->detail;
  if (auto* u = unreadable()) return std::to_string(u->status) + " unreadable: " + u->detail;
  // Reached only when neither check above matched; std::get would throw for any other alternative.
  // A result reads "404 NOT_FOUND: no session", with "-" in place of an absent reason.
  const auto& r = std::get<Rejected>(v_);
  return std::to_string(r.status) + " " + (r.reason ? *r.reason : "-") + ": " + r.message;
}

ServiceError service_error_from_response(std::uint16_t status, std::span<const std::uint8_t> body) {
  std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
  auto summary = read_error_summary(raw);
  if (!summary) {
    // Counted in bytes, so the cut can fall inside a multi-byte character. The std::min matters
    // because first() must not be asked for more than the span holds.
    constexpr std::size_t kShown = 200;
    return ServiceError::Rejected{status, lossy_utf8(body.first(std::min(body.size(), kShown))), std::nullopt,
                                  std::nullopt, {}};
  }
  std::optional<std::chrono::nanoseconds> delay;
  // A delay that does not parse is dropped, and the rest of the summary is kept.
  if (summary->retry_delay) delay = parse_retry_delay(*summary->retry_delay);
  return ServiceError::Rejected{status, std::move(summary->message), std::move(summary->reason), delay,
                                std::move(summary->metadata)};
}

namespace {

// The power of ten of a decimal number's leading digit (2 for 123.4, -2 for
// 0.012e0), for numbers the floating-point reader found out of range.
long long decimal_magnitude(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  auto e = number.find_first_of("eE");
  std::string_view digits = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = number.substr(e + 1);
    bool negative = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    // The cap keeps a long run of exponent digits from overflowing.
    for (char c : x) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1000000000LL);
    if (negative) exponent = -exponent;
  }
  auto point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  auto first = whole.find_first_not_of('0');
  // For 1e-400 this is 1 - 0 - 1 - 400 = -400, which the caller takes as too small.
  if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) - 1 + exponent;
  auto zeros = fraction.find_first_not_of('0');
  if (zeros == std::string_view::npos) return -1;  // zero itself
  return -static_cast<long long>(zeros) - 1 + exponent;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_retry_delay(std::string_view text) {
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  std::string_view number = text.substr(0, text.size() - 1);
  // from_chars accepts no leading plus, so it is removed here. The second check refuses "+-1s",
  // whose minus would otherwise be read as the sign.
  if (number.front() == '+') {
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-') return std::nullopt;
  }
  // Only digits, a point, an exponent and a sign: from_chars would also take
  // "inf" and "nan", which are no numbers of seconds.
  for (char c : number) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    if (!ok) return std::nullopt;
  }
  double seconds = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  // The whole text must be used up: "1.5.2s" stops at the second point and is refused.
  if (end != number.data() + number.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double is a zero delay; too large is no delay.
    if (decimal_magnitude(number) < 0) return std::chrono::nanoseconds(0);
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (seconds >= 18446744073709551616.0) return std::nullopt;  // 2^64 s
  if (seconds == 0) return std::chrono::nanoseconds(0);

  // seconds = mantissa * 2^exponent exactly; scale by 10^9 in 128 bits and
  // round the binary fraction away to the nearest integer, ties to even.
  int exponent = 0;
  // A double has 53 significant bits, so scaling the fraction by 2^53 gives an integer without
  // loss. For 1.5 the fraction is 0.75 and the exponent 1, which becomes -52.
  double fraction = std::frexp(seconds, &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1000000000u;
  unsigned __int128 nanos = 0;
  if (exponent >= 0) {
    // seconds < 2^64 keeps this below 2^94.
    nanos = scaled << exponent;
  } else {
    int shift = -exponent;
    // The product is below 2^83, so a shift of 128 or more would leave zero anyway, and shifting a
    // 128-bit value that far is undefined.
    if (shift < 128) {
      unsigned __int128 q = scaled >> shift;
      unsigned __int128 rem = scaled - (q << shift);
      unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // 2^-10 s is exactly 976562.5 ns and stays at the even 976562; three times that, 2929687.5
      // ns, goes up to 2929688.
      if (rem > half || (rem == half && (q & 1))) ++q;
      nanos = q;
    }
  }
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // Delays beyond the 64-bit range, about 292 years, are clamped: "1e10s" gives the maximum.
  if (nanos > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace rest
