/*
 * Reads single attributes out of SDP text and rewrites one of them, working line by line rather
 * than parsing the whole description. Each public function starts from split_lines, which keeps
 * every line's own ending so that the text can be put together again unchanged around an edit.
 * sdp_fingerprint is strict and returns an error for anything unexpected, while the other readers
 * fall back to a default or to no value.
 */
#include "virtualdesktop/peer/sdp_text.h"

#include <charconv>
#include <vector>

namespace virtualdesktop::peer {

namespace {

constexpr std::size_t kMaxSdp = 65536;
constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
// The trailing space is part of the match, and the match is case-sensitive: "SHA-256 " is refused.
constexpr std::string_view kSha256 = "sha-256 ";
constexpr std::string_view kMaxMessageSize = "a=max-message-size:";
constexpr std::string_view kSctpPort = "a=sctp-port:";

struct Line {
  std::string_view text;    // without its ending
  std::string_view ending;  // "\r\n", "\n" or "" for a last line without one
};

// The lines are views into `sdp`, which must outlive them. Joining each text and ending in order
// gives back the input: "a\r\nb" becomes {"a", "\r\n"} and {"b", ""}.
std::vector<Line> split_lines(std::string_view sdp) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t lf = sdp.find('\n', at);
    if (lf == std::string_view::npos) {
      lines.push_back({sdp.substr(at), {}});
      break;
    }
    std::size_t end = lf;
    // The bound keeps the look back inside this line; for a line feed at offset 0, end - 1 would
    // wrap around.
    if (end > at && sdp[end - 1] == '\r') --end;
    lines.push_back({sdp.substr(at, end - at), sdp.substr(end, lf + 1 - end)});
    at = lf + 1;
  }
  return lines;
}

GreetingError malformed(std::string_view text) {
  return GreetingError{GreetingError::Kind::malformed, text};
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Two characters read as an unsigned base-16 number; a leading plus sign is
// accepted, as the standard integer reader does.
std::optional<std::uint8_t> hex_group(std::string_view g) {
  if (g.size() != 2) return std::nullopt;
  if (g[0] == '+') {
    auto d = hex_digit(g[1]);
    if (!d) return std::nullopt;
    return static_cast<std::uint8_t>(*d);
  }
  auto hi = hex_digit(g[0]);
  auto lo = hex_digit(g[1]);
  if (!hi || !lo) return std::nullopt;
  return static_cast<std::uint8_t>(*hi * 16 + *lo);
}

base::Result<DtlsFingerprint, GreetingError> parse_fingerprint_value(std::string_view rest) {
  if (!rest.starts_with(kSha256)) return base::make_unexpected(malformed("fingerprint hash"));
  rest.remove_prefix(kSha256.size());
  DtlsFingerprint out{};
  std::size_t n = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t colon = rest.find(':', at);
    std::string_view group = rest.substr(at, colon == std::string_view::npos ? rest.npos : colon - at);
    // Tested before the write below, so one group too many is refused instead of running past the
    // array.
    if (n == out.size()) return base::make_unexpected(malformed("fingerprint"));
    auto b = hex_group(group);
    if (!b) return base::make_unexpected(malformed("fingerprint"));
    out[n++] = *b;
    if (colon == std::string_view::npos) break;
    // After a trailing colon the next group is empty, and hex_group refuses it.
    at = colon + 1;
  }
  if (n != out.size()) return base::make_unexpected(malformed("fingerprint"));
  return out;
}

}  // namespace

base::Result<DtlsFingerprint, GreetingError> sdp_fingerprint(std::string_view sdp) {
  if (sdp.empty() || sdp.size() > kMaxSdp || sdp.find('\0') != std::string_view::npos) {
    return base::make_unexpected(malformed("sdp"));
  }
  std::optional<DtlsFingerprint> found;
  for (const auto& line : split_lines(sdp)) {
    if (line.text.size() < kFingerprintPrefix.size() || !line.text.starts_with(kFingerprintPrefix)) {
      continue;
    }
    // A second fingerprint line is refused before it is read, even if it repeats the first.
    if (found) return base::make_unexpected(malformed("several fingerprints"));
    auto fp = parse_fingerprint_value(line.text.substr(kFingerprintPrefix.size()));
    if (!fp) return base::make_unexpected(fp.error());
    found = *fp;
  }
  if (!found) return base::make_unexpected(malformed("no fingerprint"));
  return *found;
}

// The first "a=mid:" line wins; "0" stands in when there is none.
std::string sdp_media_id(std::string_view sdp) {
  constexpr std::string_view kMid = "a=mid:";
  for (const auto& line : split_lines(sdp)) {
    if (line.text.starts_with(kMid)) return std::string(line.text.substr(kMid.size()));
  }
  return "0";
}

std::optional<std::uint64_t> sdp_max_message_size(std::string_view sdp) {
  for (const auto& line : split_lines(sdp)) {
    if (!line.text.starts_with(kMaxMessageSize)) continue;
    std::string_view v = line.text.substr(kMaxMessageSize.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number: "123x" stops early and a value past 64 bits sets ec. The
    // first size line decides, so a bad one gives no value even if a later one is good.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Replaces the value on every size line, or, if there is none, adds one after each "a=sctp-port:"
// line. Text with neither comes back unchanged.
std::string sdp_with_max_message_size(std::string_view sdp, std::uint64_t size) {
  auto lines = split_lines(sdp);
  bool has_size = false;
  // Needs its own pass, because a size line may come after the port line, and adding one there as
  // well would duplicate it.
  for (const auto& line : lines) {
    if (line.text.starts_with(kMaxMessageSize)) has_size = true;
  }
  std::string value = std::string(kMaxMessageSize) + std::to_string(size);
  std::string out;
  out.reserve(sdp.size() + 32);
  for (const auto& line : lines) {
    if (line.text.starts_with(kMaxMessageSize)) {
      out += value;
    } else {
      out += line.text;
    }
    out += line.ending;
    if (!has_size && line.text.starts_with(kSctpPort)) {
      // A port line that ends the text has no ending to reuse, so a break is put before the new
      // line and the result again ends without one. Otherwise "a=sctp-port:5000\r\n" with size
      // 1000 is followed by "a=max-message-size:1000\r\n".
      if (line.ending.empty()) {
        out += "\r\n";
        out += value;
      } else {
        out += value;
        out += line.ending;
      }
    }
  }
  return out;
}

}  // namespace virtualdesktop::peer
