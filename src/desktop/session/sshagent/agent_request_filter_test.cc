/*
 * Checks the filter against a table of hand-built requests, each with the verdict it must get. The
 * helpers str and msg assemble the bytes, and one loop runs the cases. Most refused entries differ
 * from an accepted one by a single byte or field, which pins down both ends of each form.
 */
#include "desktop/session/sshagent/agent_request_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop::session {
namespace {

using Wire = std::vector<std::uint8_t>;

// Encodes a length-prefixed string as the filter reads it: str("key") gives 00 00 00 03 'k' 'e'
// 'y'.
Wire str(std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  Wire out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
           static_cast<std::uint8_t>(n)};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Joins the parts as they are, adding no lengths. That lets a bare Wire stand for raw flag bytes
// or for a deliberately broken field, such as {0, 0, 0, 9, 'x'}, which claims nine bytes and
// carries one.
Wire msg(std::uint8_t number, std::initializer_list<Wire> parts) {
  Wire out{number};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AgentRequestAllowed, PassesExactlyTheFourRequestForms) {
  const Wire flags{0, 0, 0, 0};
  const Wire bind = str("session-bind@openssh.com");
  struct Case {
    const char* name;
    Wire request;
    bool allowed;
  };
  const Case cases[] = {
      {"list identities", {11}, true},
      {"list identities with one byte more", {11, 0}, false},
      {"sign", msg(13, {str("key"), str("data"), flags}), true},
      {"sign with empty key and data", msg(13, {str(""), str(""), flags}), true},
      {"sign with three flag bytes", msg(13, {str("key"), str("data"), Wire{0, 0, 0}}), false},
      {"sign with five flag bytes", msg(13, {str("key"), str("data"), Wire{0, 0, 0, 0, 0}}), false},
      {"sign whose data runs past the end", msg(13, {str("key"), Wire{0, 0, 0, 9, 'x'}}), false},
      {"query", msg(27, {str("query")}), true},
      {"query with trailing bytes", msg(27, {str("query"), Wire{0}}), false},
      {"session bind, not forwarding", msg(27, {bind, str("h"), str("s"), str("sig"), Wire{0}}), true},
      {"session bind, forwarding", msg(27, {bind, str("h"), str("s"), str("sig"), Wire{1}}), true},
      {"session bind with flag 2", msg(27, {bind, str("h"), str("s"), str("sig"), Wire{2}}), false},
      {"session bind without the flag", msg(27, {bind, str("h"), str("s"), str("sig")}), false},
      {"session bind with two flag bytes", msg(27, {bind, str("h"), str("s"), str("sig"), Wire{0, 0}}), false},
      {"another extension", msg(27, {str("restrict-destination-v00@openssh.com")}), false},
      {"an extension name that runs past the end", Wire{27, 0, 0, 1, 0}, false},
      {"add identity", msg(17, {str("ssh-ed25519"), str("k")}), false},
      {"remove all identities", {19}, false},
      {"lock", msg(22, {str("pw")}), false},
      {"empty", {}, false},
  };
  // EXPECT_EQ does not stop the loop, so one run shows every wrong verdict, and the name tells
  // which case it belongs to.
  for (const auto& c : cases) {
    EXPECT_EQ(agent_request_allowed(c.request), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace desktop::session
