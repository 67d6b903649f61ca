/*
 * Reads and writes the two copied-files texts, and turns file URIs into paths and back. Both
 * readers cap the whole text first, then share one line splitter and one entry check, and the
 * first bad entry fails the whole list. They keep escapes and other schemes as they stand; only
 * the path decoder asks for a local file. The writers check nothing and join the strings as given.
 */
#include "platform/xdnd/uri_list.h"

#include <unistd.h>

#include <climits>

namespace platform::xdnd {
namespace {

bool is_uri_char(unsigned char c) {
  // RFC 3986 characters; anything else (spaces, controls, bytes above 0x7F)
  // makes the line no URI.
  return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
         c != '{' && c != '|' && c != '}';
}

base::Result<void, std::string> check_uri(std::string_view uri) {
  if (uri.size() > kMaxUriBytes) return base::make_unexpected(std::string("a URI of the list is too long"));
  for (unsigned char c : uri) {
    if (!is_uri_char(c)) return base::make_unexpected(std::string("the URI list holds a malformed URI"));
  }
  auto colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return base::make_unexpected(std::string("the URI list holds a malformed URI"));
  }
  // A letter, then letters, digits, '+', '-' or '.': "1file:" fails at i = 0, and "/a:b" fails on
  // its slash.
  for (std::size_t i = 0; i < colon; ++i) {
    char c = uri[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::make_unexpected(std::string("the URI list holds a malformed URI"));
  }
  return {};
}

// Splits at LF, dropping one CR before it; a last line without an end counts.
template <typename F>
base::Result<void, std::string> for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  // A text ending in LF leaves by this condition, so "a\n" gives one line and no empty second one;
  // an empty text never calls f.
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto r = f(line); !r) return r;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Result<void, std::string> add_uri(std::vector<std::string>& out, std::string_view line) {
  if (auto r = check_uri(line); !r) return r;
  // Tested before adding, so entry 10000 still fits and the next fails the list; skipped lines do
  // not count.
  if (out.size() == kMaxUris) return base::make_unexpected(std::string("the URI list has too many entries"));
  out.emplace_back(line);
  return {};
}

}  // namespace

base::Result<std::vector<std::string>, std::string> parse_uri_list(std::string_view text) {
  if (text.size() > kMaxUriListBytes) return base::make_unexpected(std::string("the URI list is too long"));
  std::vector<std::string> out;
  auto r = for_each_line(text, [&](std::string_view line) -> base::Result<void, std::string> {
    // Some senders end the list with a NUL.
    if (line.empty() || line.front() == '#' || line == std::string_view("\0", 1)) return {};
    return add_uri(out, line);
  });
  if (!r) return base::make_unexpected(r.error());
  return out;
}

base::Result<CopiedFiles, std::string> parse_gnome_copied_files(std::string_view text) {
  if (text.size() > kMaxUriListBytes) return base::make_unexpected(std::string("the URI list is too long"));
  CopiedFiles out;
  bool first = true;
  auto r = for_each_line(text, [&](std::string_view line) -> base::Result<void, std::string> {
    // The operation must be the very first line: even a blank line ahead of it is refused.
    if (first) {
      first = false;
      if (line == "copy") return {};
      if (line == "cut") {
        out.cut = true;
        return {};
      }
      return base::make_unexpected(std::string("the copied files name no operation"));
    }
    if (line.empty() || line == std::string_view("\0", 1)) return {};
    return add_uri(out.uris, line);
  });
  if (!r) return base::make_unexpected(r.error());
  // Only an empty text leaves first set, as the handler above then never ran.
  if (first) return base::make_unexpected(std::string("the copied files name no operation"));
  return out;
}

base::Result<std::string, std::string> local_path_from_uri(std::string_view uri, std::string_view local_host) {
  if (auto r = check_uri(uri); !r) return base::make_unexpected(r.error());
  constexpr std::string_view kScheme = "file:";
  if (!iequals(uri.substr(0, kScheme.size()), kScheme)) {
    return base::make_unexpected(std::string("the URI names no local file"));
  }
  std::string_view rest = uri.substr(kScheme.size());
  // Looked for before decoding: a raw '?' or '#' starts a query or fragment, while "%3F" and "%23"
  // belong to a file name and pass.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) {
    return base::make_unexpected(std::string("the URI names no local file"));
  }
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    auto slash = rest.find('/', 2);
    if (slash == std::string_view::npos) return base::make_unexpected(std::string("the URI names no local file"));
    std::string_view host = rest.substr(2, slash - 2);
    if (!host.empty() && !iequals(host, "localhost") && (local_host.empty() || !iequals(host, local_host))) {
      return base::make_unexpected(std::string("the file is not on this machine"));
    }
    path = rest.substr(slash);
  }
  if (path.empty() || path.front() != '/') return base::make_unexpected(std::string("the URI names no local file"));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    // Both digits must lie inside the path: for a final "%2", i + 2 equals the size and the escape
    // fails. "%E4" gives 14 * 16 + 4 = 228, one byte of the name.
    int hi = i + 2 < path.size() ? hex_value(path[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(path[i + 2]) : -1;
    if (lo < 0) return base::make_unexpected(std::string("the URI holds a malformed escape"));
    char c = static_cast<char>(hi * 16 + lo);
    // A NUL would end the path early for C calls such as the lstat in local_files_and_folders,
    // which would then look at another file.
    if (c == '\0') return base::make_unexpected(std::string("the URI names no local file"));
    decoded.push_back(c);
    i += 2;
  }
  if (decoded.size() >= PATH_MAX) return base::make_unexpected(std::string("the URI names no local file"));
  return decoded;
}

std::string local_host_name() {
  // Zero-filled, with the last byte held back from gethostname, so a name cut to fit is still
  // terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string file_uri_from_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, as a negative char would index before kHex. 0xE4 becomes "%E4", and '%' itself
  // becomes "%25", so decoding gives the same bytes back.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string format_uri_list(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& u : uris) {
    out += u;
    out += "\r\n";
  }
  return out;
}

// LF goes before each URI, so the last line has no end and an empty list gives just "copy".
std::string format_gnome_copied_files(const std::vector<std::string>& uris) {
  std::string out = "copy";
  for (const auto& u : uris) {
    out += '\n';
    out += u;
  }
  return out;
}

}  // namespace platform::xdnd
