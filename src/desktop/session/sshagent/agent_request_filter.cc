/*
 * Judges one agent request from its bytes alone, without copying or altering it. The first byte is
 * the message number and picks a branch, and a FieldReader over the rest consumes that form's
 * fields in order. A request passes only if every field fits and nothing is left over. No state
 * outlives a call, so an earlier request has no influence on a later one.
 */
#include "desktop/session/sshagent/agent_request_filter.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace desktop::session {

namespace {

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kExtension = 27;
constexpr std::string_view kSessionBind = "session-bind@openssh.com";
constexpr std::string_view kQuery = "query";

// Reads the agent protocol's fields front to back; every length is checked
// against what remains.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool done() const { return in_.empty(); }

  // A string: a 32-bit big-endian length, then that many bytes.
  std::optional<std::span<const std::uint8_t>> string() {
    if (in_.size() < 4) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{in_[0]} << 24) | (std::uint32_t{in_[1]} << 16) |
                            (std::uint32_t{in_[2]} << 8) | std::uint32_t{in_[3]};
    // Subtracting from the size, which the check above keeps at 4 or more, avoids the 32-bit wrap
    // that n + 4 would have for lengths near 0xFFFFFFFF. For 00 00 00 09 'x', 9 > 1 and the read
    // fails.
    if (n > in_.size() - 4) return std::nullopt;
    auto out = in_.subspan(4, n);
    in_ = in_.subspan(4 + n);
    return out;
  }
  bool skip(std::size_t n) {
    if (in_.size() < n) return false;
    in_ = in_.subspan(n);
    return true;
  }
  std::optional<std::uint8_t> byte() {
    if (in_.empty()) return std::nullopt;
    const std::uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }

 private:
  std::span<const std::uint8_t> in_;
};

// The sizes are compared first, so memcmp stays inside both ranges and a mere prefix of a name
// does not match.
bool equals(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

}  // namespace

bool agent_request_allowed(std::span<const std::uint8_t> request) {
  if (request.empty()) return false;
  FieldReader r(request.subspan(1));
  switch (request[0]) {
    case kRequestIdentities:
      return r.done();
    case kSignRequest:
      // Key blob, data, 4 bytes of flags.
      return r.string() && r.string() && r.skip(4) && r.done();
    case kExtension: {
      auto name = r.string();
      if (!name) return false;
      if (equals(*name, kQuery)) return r.done();
      if (!equals(*name, kSessionBind)) return false;
      // Host key, session identifier, signature, then the forwarding flag.
      if (!r.string() || !r.string() || !r.string()) return false;
      auto forwarding = r.byte();
      return forwarding && *forwarding <= 1 && r.done();
    }
    default:
      return false;
  }
}

}  // namespace desktop::session
