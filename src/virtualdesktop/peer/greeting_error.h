#pragma once

#include <cstdint>
#include <string_view>

namespace virtualdesktop::peer {

// A failure of a peer connection's greeting: what the peer sent does not
// parse (malformed) or is not acceptable (refused). Texts are fixed.
struct GreetingError {
  enum class Kind : std::uint8_t { malformed = 0, refused = 1 };
  Kind kind;
  std::string_view text;

  std::string_view display() const { return text; }
  friend bool operator==(const GreetingError&, const GreetingError&) = default;
};

}  // namespace virtualdesktop::peer
