#pragma once

#include <cstdint>
#include <span>

namespace desktop::session {

// Whether a forwarded agent request may reach this computer's agent: listing
// identities, a signature, the session-bind extension and the "query"
// extension, each exactly in its wire form (no byte too many or too few).
// Everything else (adding or removing keys, locking, other extensions, a
// field that runs past the end, an empty request) is refused, so a machine
// can use the keys but never change the agent.
bool agent_request_allowed(std::span<const std::uint8_t> request);

}  // namespace desktop::session
