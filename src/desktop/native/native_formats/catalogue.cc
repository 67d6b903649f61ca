/*
 * Translates between X selection targets and session media types, in both directions. Text and
 * images have special pairs, copied files and names that cannot be carried are refused, and the
 * rest map to themselves as plain bytes. offered_formats applies the single-target lookup to a
 * whole list and keeps one entry per media type.
 */
#include "desktop/native/native_formats/catalogue.h"

#include <algorithm>

#include "platform/x11data/atoms.h"

namespace desktop::native::native_formats {

namespace {

constexpr std::string_view kUtf8String = "UTF8_STRING";
constexpr std::string_view kTextPlain = "text/plain";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kBmp = "image/bmp";

bool names_files(std::string_view type) { return type == kUriList || type == kGnomeCopiedFiles; }

bool carriable(std::string_view type) {
  return type.size() <= platform::x11data::Atoms::kMaxNameBytes && platform::x11data::is_valid_media_type(type) &&
         type.find('\0') == std::string_view::npos;
}

// Lower is better when two targets carry the same media type.
int rank(const NativeFormat& f) {
  // Equal ranks leave the earlier entry in place, so a repeated target changes nothing.
  if (f.target == kUtf8String || f.target == kPng) return 0;
  return 1;
}

}  // namespace

std::vector<NativeFormat> native_formats_for_media_type(std::string_view media_type) {
  std::string type(media_type);
  if (media_type == kTextPlain) {
    return {{std::string(kUtf8String), type, Representation::text}, {type, type, Representation::text}};
  }
  if (media_type == kPng) {
    return {{type, type, Representation::png}, {std::string(kBmp), type, Representation::bmp}};
  }
  // This comes after the exact matches, so "text/plain;charset=utf-8" reaches the line below and
  // travels as bytes under its full name.
  if (names_files(media_type) || !carriable(media_type)) return {};
  return {{type, type, Representation::bytes}};
}

std::optional<NativeFormat> catalogue_media_type(std::string_view target) {
  std::string name(target);
  if (target == kUtf8String || target == kTextPlain) return NativeFormat{name, std::string(kTextPlain), Representation::text};
  if (target == kPng) return NativeFormat{name, name, Representation::png};
  // Without this case a bitmap would be offered under its own media type instead of as PNG.
  if (target == kBmp) return NativeFormat{name, std::string(kPng), Representation::bmp};
  if (names_files(target) || !carriable(target)) return std::nullopt;
  return NativeFormat{name, name, Representation::bytes};
}

std::vector<NativeFormat> offered_formats(std::span<const std::string> targets) {
  std::vector<NativeFormat> out;
  for (const auto& t : targets) {
    auto f = catalogue_media_type(t);
    if (!f) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const NativeFormat& o) { return o.media_type == f->media_type; });
    // A better form replaces the entry where it stands: text/plain, text/html, UTF8_STRING gives
    // UTF8_STRING first and text/html second.
    if (same == out.end()) {
      out.push_back(std::move(*f));
    } else if (rank(*f) < rank(*same)) {
      *same = std::move(*f);
    }
  }
  return out;
}

}  // namespace desktop::native::native_formats
