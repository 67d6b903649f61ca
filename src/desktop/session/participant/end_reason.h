#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/watch.h"
#include "desktop/service/api/norla_api.h"

namespace desktop::session {

// How a participant ended: with a failure text, or (no text) because the
// session simply ended or the participant left.
struct ParticipantEnd {
  std::optional<std::string> text;
  friend bool operator==(const ParticipantEnd&, const ParticipantEnd&) = default;
};

// Nothing until the participant ends.
using EndReason = std::optional<ParticipantEnd>;

// The sending half of a participant's watched end reason, shared by its
// tasks. A failure is kept only when none is recorded yet, so the first
// cause wins; leaving replaces whatever is there.
class EndReasonSender {
 public:
  EndReasonSender() : watch_(EndReason{}) {}

  base::WatchReceiver<EndReason> subscribe() const { return watch_.subscribe(); }
  EndReason current() const { return watch_.get(); }

  // Stores `end` unless an end is recorded; wakes the watchers either way.
  void record_first(ParticipantEnd end);
  // Stores `end` over whatever was recorded.
  void replace(ParticipantEnd end);

 private:
  base::WatchSender<EndReason> watch_;
};

// None when the service says the session is gone ("SESSION_NOT_FOUND",
// "SESSION_CLOSED"): the session ended, which is no failure of this client;
// otherwise the error's text.
std::optional<std::string> error_text_unless_session_not_found(const desktop_service::NorlaApiError& error);

// "the connection closed: <cause>", unless an end is already recorded.
void record_participant_end_reason(EndReasonSender& end_reason, std::string_view cause);
// The end that a terminal API failure means, unless one is already recorded.
void record_participant_error(EndReasonSender& end_reason, const desktop_service::NorlaApiError& error);

}  // namespace desktop::session
