#pragma once

// How X selection targets and the media types of session data correspond.
// Targets are media types themselves, with two exceptions that X programs
// expect: UTF8_STRING also carries text/plain, and image/bmp (a bitmap with
// its file header) also carries image/png. Copied files travel as a file
// offer, never as a format. Pure functions; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::native::native_formats {

// How a format's bytes turn between the session form and the native form.
enum class Representation {
  text,   // UTF-8 without NUL on both sides
  png,    // the PNG, cut after its IEND chunk
  bmp,    // native: BMP file (14-byte header + bitmap); session: PNG
  bytes,  // the same bytes
};

struct NativeFormat {
  std::string target;      // the X target name
  std::string media_type;  // what the session sees
  Representation representation = Representation::bytes;
  friend bool operator==(const NativeFormat&, const NativeFormat&) = default;
};

inline constexpr std::string_view kUriList = "text/uri-list";
inline constexpr std::string_view kGnomeCopiedFiles = "x-special/gnome-copied-files";

// The targets under which a session's media type is served locally, in
// offering order; empty when it has no native form here (copied files, an
// invalid or over-long type).
std::vector<NativeFormat> native_formats_for_media_type(std::string_view media_type);

// What a local target offers a session, or nothing (protocol targets, names
// that are not media types, copied files).
std::optional<NativeFormat> catalogue_media_type(std::string_view target);

// The formats a session is offered for a local owner's TARGETS list: one
// per media type, in the list's order, the better native form winning
// (UTF8_STRING over text/plain, image/png over image/bmp).
std::vector<NativeFormat> offered_formats(std::span<const std::string> targets);

}  // namespace desktop::native::native_formats
