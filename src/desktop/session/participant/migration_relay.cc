/*
 * Carries a prepare or commit step to the service, asking again while the session is unavailable,
 * and turns the answer into the matching prepared or committed step for the transport. When the
 * call fails or the answer does not decode, the transport is handed nothing.
 */
#include "desktop/session/participant/migration_relay.h"

#include "base/log.h"
#include "desktop/session/participant/retry.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
using transport::ContinuityStepKind;

namespace {
constexpr std::string_view kLog = "desktop_session::participant";
}  // namespace

// The context is held by reference across the waits, so the caller must keep it alive until the
// task ends.
base::Task<void> run_migration_step(const ParticipantContext& participant, transport::ContinuityStep step) {
  bool prepare;
  switch (step.kind) {
    case ContinuityStepKind::prepare:
      prepare = true;
      break;
    case ContinuityStepKind::commit:
      prepare = false;
      break;
    default:
      // Only the agent's answers carry these; they arrive through the service.
      co_return;
  }

  // Encoded once, so each retry sends the same checkpoint bytes.
  const base::Bytes encoded = step.checkpoint.encode();
  auto answer = co_await retry_while_unavailable([&]() {
    norla::v1::MigrationStep body{encoded};
    return prepare ? participant.api->prepare_migration(participant.session_id, participant.participant_id, body)
                   : participant.api->commit_migration(participant.session_id, participant.participant_id, body);
  });
  if (!answer) {
    base::log::info(kLog, "the migration step failed", {{"error", answer.error().text()}, {"prepare", prepare}});
    const auto& error = answer.error();
    if (has_service_reason(error, "SESSION_CLOSED") || has_service_reason(error, "SESSION_NOT_FOUND") ||
        has_service_reason(error, "PARTICIPANT_NOT_FOUND")) {
      // Other failures leave the participant running.
      end_participant_with_error(participant, error);
    }
    co_return;
  }

  // Decoded before the transport is touched; a malformed answer costs this step but does not end
  // the participant.
  auto checkpoint = transport::tv1::Checkpoint::decode(answer->checkpoint);
  if (!checkpoint) {
    base::log::warn(kLog, "the session's migration step is malformed");
    co_return;
  }
  // A step the transport refuses is logged and handled there.
  participant.connection->apply_migration_step(transport::ContinuityStep{
      prepare ? ContinuityStepKind::prepared : ContinuityStepKind::committed, std::move(*checkpoint)});
}

}  // namespace desktop::session
