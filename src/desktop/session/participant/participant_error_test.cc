/*
 * Checks the texts that failures show and the rule by which a participant's end reason is kept.
 * The texts are compared for each kind of failure, and the end reason is driven through its
 * helpers, where recording keeps the first failure and replacing overwrites it.
 */
#include "desktop/session/participant/participant_error.h"

#include <gtest/gtest.h>

#include "desktop/session/participant/end_reason.h"
#include "desktop/session/participant/testing/scripted_api.h"

namespace desktop::session {
namespace {

using testing::network_error;
using testing::service_error;

TEST(ParticipantError, Texts) {
  const auto api = service_error(404, "PARTICIPANT_NOT_FOUND");
  EXPECT_EQ(ParticipantError(api).text(), api.text());
  EXPECT_EQ(ParticipantError::authorization("it names another participant key").text(),
            "the service's authorization does not hold: it names another participant key");
  EXPECT_EQ(ParticipantError::connection("no PeerConnection came up in time").text(),
            "the connection did not come up: no PeerConnection came up in time");
  EXPECT_EQ(session_takes_no_files_error<int>(std::nullopt).error(), "the session takes no files");
  EXPECT_EQ(*session_takes_no_files_error<int>(3), 3);
}

TEST(EndReason, TheFirstFailureWinsAndLeavingReplacesIt) {
  // Both reasons say that the session is over, which gives no error text; a missing participant or
  // a network failure keeps its own.
  EXPECT_EQ(error_text_unless_session_not_found(service_error(404, "SESSION_NOT_FOUND")), std::nullopt);
  EXPECT_EQ(error_text_unless_session_not_found(service_error(410, "SESSION_CLOSED")), std::nullopt);
  const auto gone = service_error(404, "PARTICIPANT_NOT_FOUND");
  EXPECT_EQ(error_text_unless_session_not_found(gone), gone.text());
  EXPECT_EQ(error_text_unless_session_not_found(network_error()), network_error().text());

  EndReasonSender end;
  auto watcher = end.subscribe();
  EXPECT_EQ(end.current(), std::nullopt);
  record_participant_error(end, gone);
  EXPECT_TRUE(watcher.has_changed());
  // This second record is dropped: the reason stays the 404 text of `gone`.
  record_participant_end_reason(end, "connection closed");
  EXPECT_EQ(end.current(), EndReason(ParticipantEnd{gone.text()}));
  end.replace(ParticipantEnd{});
  EXPECT_EQ(end.current(), EndReason(ParticipantEnd{}));

  // A fresh sender is needed because the first one already holds a reason and would ignore the
  // record.
  EndReasonSender closed;
  record_participant_end_reason(closed, "WebRTC: gone");
  EXPECT_EQ(closed.current(), EndReason(ParticipantEnd{"the connection closed: WebRTC: gone"}));
}

}  // namespace
}  // namespace desktop::session
