/*
 * Turns whichever failure is held into text; with the first two ruled out, connection() is the one
 * left to dereference.
 */
#include "desktop/session/participant/participant_error.h"

namespace desktop::session {

std::string ParticipantError::text() const {
  if (const auto* a = api()) return a->text();
  if (const auto* a = authorization()) return "the service's authorization does not hold: " + a->reason;
  return "the connection did not come up: " + connection()->cause;
}

}  // namespace desktop::session
