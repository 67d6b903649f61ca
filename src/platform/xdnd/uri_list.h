#pragma once

// The copied-files media types of the X desktop: "text/uri-list" (one URI a
// line, CRLF, '#' comments) and "x-special/gnome-copied-files" (a "copy" or
// "cut" line, then one URI a line), and the file URIs inside them. Both come
// from other programs, so every reader is bounded and checks what it reads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::xdnd {

inline constexpr std::size_t kMaxUriListBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxUris = 10000;
inline constexpr std::size_t kMaxUriBytes = 16 * 1024;

// The URIs of a "text/uri-list", in order; LF alone also ends a line.
base::Result<std::vector<std::string>, std::string> parse_uri_list(std::string_view text);

struct CopiedFiles {
  bool cut = false;
  std::vector<std::string> uris;
};
// "x-special/gnome-copied-files": the operation line, then the URIs.
base::Result<CopiedFiles, std::string> parse_gnome_copied_files(std::string_view text);

// The absolute local path a file URI names: scheme "file", an empty host,
// "localhost" or `local_host`, a percent-decoded path starting with '/' and
// holding no NUL. Anything else is an error.
base::Result<std::string, std::string> local_path_from_uri(std::string_view uri, std::string_view local_host);

// This machine's host name as file URIs name it ("" when unknown).
std::string local_host_name();

// A file URI with an empty host for an absolute path; every byte outside the
// unreserved set and '/' is percent-encoded.
std::string file_uri_from_path(std::string_view path);
std::string format_uri_list(const std::vector<std::string>& uris);
std::string format_gnome_copied_files(const std::vector<std::string>& uris);

}  // namespace platform::xdnd
