#include "desktop/native/remote_files/local_names.h"

#include <array>
#include <cctype>

namespace desktop::native {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

bool forbidden(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Windows device names, with or without an extension.
bool is_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> fixed{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto f : fixed) {
    if (base == f) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

// Cuts at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Trailing dots and spaces vanish on Windows; "." and ".." become empty.
void drop_trailing_dots_and_spaces(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

}  // namespace

std::string safe_local_name(std::string_view peer_name) {
  std::string out;
  out.reserve(peer_name.size());
  for (char c : peer_name) out.push_back(forbidden(static_cast<unsigned char>(c)) ? '_' : c);
  // Cut before the checks, so that a cut cannot undo them.
  out = cut_utf8(std::move(out), kMaxNameBytes);
  drop_trailing_dots_and_spaces(out);
  if (out.empty()) return "_";
  if (is_device_name(out)) {
    // Starting with "_", it stays neither empty nor a device name when cut.
    out = cut_utf8("_" + out, kMaxNameBytes);
    drop_trailing_dots_and_spaces(out);
  }
  return out;
}

std::string numbered_name(const std::string& name, int k) {
  if (k <= 1) return name;
  const std::string tag = " (" + std::to_string(k) + ")";
  // "name.ext" → "name (k).ext"; a leading dot is not an extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return cut_utf8(name, kMaxNameBytes - tag.size()) + tag;
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  if (ext.size() > kMaxNameBytes / 2) return cut_utf8(name, kMaxNameBytes - tag.size()) + tag;
  return cut_utf8(stem, kMaxNameBytes - tag.size() - ext.size()) + tag + ext;
}

}  // namespace desktop::native
