#pragma once

// The XDND protocol (version 5) as plain values: the atoms it uses and the
// 32-bit client messages both sides exchange. Window and atom ids are the X
// server's 32-bit numbers; the X data thread interns the names and carries
// the messages, the engines only read and make them.

#include <array>
#include <cstdint>
#include <optional>

namespace platform::xdnd {

inline constexpr std::uint32_t kProtocolVersion = 5;
// Older sources are answered too; below 3 the messages differ.
inline constexpr std::uint32_t kOldestVersion = 3;
inline constexpr std::uint32_t kNone = 0;

// The names, in the order of `Atoms`' fields.
inline constexpr std::array<const char*, 14> kAtomNames = {
    "XdndAware", "XdndProxy",     "XdndEnter",        "XdndPosition",   "XdndStatus",
    "XdndLeave", "XdndDrop",      "XdndFinished",     "XdndSelection",  "XdndTypeList",
    "XdndActionCopy", "XdndDirectSave0", "text/uri-list", "x-special/gnome-copied-files"};

struct Atoms {
  std::uint32_t aware = 0, proxy = 0, enter = 0, position = 0, status = 0, leave = 0, drop = 0, finished = 0,
                selection = 0, type_list = 0, action_copy = 0, direct_save = 0, uri_list = 0,
                gnome_copied_files = 0;

  // From interned ids in the order of `kAtomNames`.
  static Atoms from(const std::array<std::uint32_t, kAtomNames.size()>& ids);
};

// A ClientMessage of format 32: `window` is the window the message names
// (for XDND the target, also when it travels to a proxy), `type` its atom.
struct ClientMessage {
  std::uint32_t window = 0;
  std::uint32_t type = 0;
  std::array<std::uint32_t, 5> data{};
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// Root coordinates as XdndPosition packs them.
struct RootPoint {
  std::int16_t x = 0;
  std::int16_t y = 0;
  friend bool operator==(const RootPoint&, const RootPoint&) = default;
};
inline std::uint32_t pack_point(RootPoint p) {
  return (static_cast<std::uint32_t>(static_cast<std::uint16_t>(p.x)) << 16) | static_cast<std::uint16_t>(p.y);
}
inline RootPoint unpack_point(std::uint32_t v) {
  return {static_cast<std::int16_t>(v >> 16), static_cast<std::int16_t>(v & 0xFFFF)};
}

}  // namespace platform::xdnd
