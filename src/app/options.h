#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/uuid.h"

namespace app {

// What the installer passes so that a new process can tell it how its start
// went: the installer's handshake id and its process id (never 0).
struct StartupHandshake {
  base::Uuid id;
  std::uint32_t parent = 0;
  friend bool operator==(const StartupHandshake&, const StartupHandshake&) = default;
};

// Arguments are the process arguments without the program path, as the
// platform gives them (bytes that need not be text).
using Arguments = std::span<const std::string>;

// True when the arguments are exactly "--version".
bool is_version_request(Arguments args);

// Reads "--startup-report" <id> and "--startup-parent" <pid>; every other
// argument is ignored. The error is the text shown to the user.
base::Result<std::optional<StartupHandshake>, std::string> parse_startup_handshake(Arguments args);

// True when "--show-panel" or "--notification-activation" appears anywhere.
bool wants_panel_at_start(Arguments args);

// Unsigned 32-bit decimal with an optional leading "+"; errors are
// "cannot parse integer from empty string", "invalid digit found in string"
// and "number too large to fit in target type".
base::Result<std::uint32_t, std::string> parse_u32(std::string_view text);

}  // namespace app
