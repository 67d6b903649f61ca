#include "desktop/session/participant/lease_renewal.h"

#include "base/clock.h"
#include "base/log.h"
#include "desktop/session/participant/retry.h"
#include "desktop/session/participant/signal_intake.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/trust/authorization.h"
#include "virtualdesktop/peer/trust/sha256.h"

namespace desktop::session {

namespace peer = virtualdesktop::peer;

namespace {

constexpr std::string_view kLog = "desktop_session::participant";

norla::v1::RenewParticipantRequest renewal_body(const peer::Signaling& signaling) {
  std::vector<norla::v1::SignedMessage> current;
  for (auto& a : signaling.hand_over_authorization()) {
    current.push_back({std::move(a.key_id), std::move(a.authorization), std::move(a.signature)});
  }
  return {std::move(current)};
}

void apply_signing_keys(const RenewalInputs& in, const std::vector<norla::v1::SigningKey>& keys) {
  // One key that does not decode leaves the whole set as it was.
  auto decoded = peer::collect_signing_keys(keys);
  if (!decoded) return;
  in.service_keys->replace(peer::build_service_keys(in.issuer, *decoded));
}

// The digest of the renewed authorization is what the service names in the
// peer authorizations it renews with it, so it is handed to the peer link
// whether or not the authorization reads; those are checked against the
// service's keys on their own. Only an authorization that holds as the
// join's did (signed by a current key, for this participant, valid at the
// service's time as this side knew it before the answer, naming this
// participant's key) may move the service clock: a forged issue time would
// otherwise shift every later check.
void apply_participant_authorization(const RenewalInputs& in, const norla::v1::SignedMessage& signed_message) {
  const auto keys = in.service_keys->current();
  auto verified = peer::verify_authorization(
      signed_message, *keys,
      peer::ExpectedAuthorization{static_cast<std::uint64_t>(in.participant_id), in.machine_id, in.session_id},
      peer::WallTime::from_system(peer::service_now(*in.service_clock)));
  if (!verified) {
    base::log::info(kLog, "the renewed authorization does not hold", {{"error", verified.error().text()}});
  } else if (verified->participant_key() != in.participant_key) {
    base::log::info(kLog, "the renewed authorization does not hold",
                    {{"error", std::string("it names another participant key")}});
  } else if (auto issued = timestamp_to_system_time(verified->authorization.issued_at)) {
    peer::check_service_clock(*in.service_clock, *issued);
  }
  in.signaling->apply_participant_authorization(peer::sha256(signed_message.message.span()));
}

void apply_peer_authorizations(const RenewalInputs& in, const std::vector<norla::v1::SignedMessage>& renewed) {
  for (const auto& signed_message : renewed) {
    auto decoded = peer::tv1::PeerAuthorization::decode(signed_message.message);
    if (!decoded) continue;
    peer::Signal signal;
    signal.peer_connection_id = decoded->peer_connection_id;
    signal.participant_id = static_cast<std::uint64_t>(in.participant_id);
    signal.body = peer::SignalBody{peer::SignalBody::SignedAuthorization{
        {signed_message.key_id, signed_message.message, signed_message.signature}}};
    (void)in.signaling->handle_signal(std::move(signal));
  }
}

}  // namespace

base::Task<void> renew_participant(RenewalInputs in) {
  auto pause = base::Clock::duration(kRenewalInterval);
  for (;;) {
    co_await base::sleep(pause);
    auto answer = co_await in.api->renew_participant(in.session_id, in.participant_id, renewal_body(*in.signaling));
    if (!answer) {
      const auto& error = answer.error();
      if (has_service_reason(error, "SESSION_CLOSED") || has_service_reason(error, "SESSION_NOT_FOUND") ||
          has_service_reason(error, "PARTICIPANT_NOT_FOUND")) {
        record_participant_error(*in.end_reason, error);
        co_return;
      }
      base::log::info(kLog, "renewing the participant failed", {{"error", error.text()}});
      pause = kRenewalRetry;
      continue;
    }
    // Nothing below waits: a stop never leaves an answer half applied.
    apply_signing_keys(in, answer->signing_keys);
    if (answer->authorization) apply_participant_authorization(in, *answer->authorization);
    in.rtc_configuration->replace(rtc_configuration_from_resource(answer->rtc_configuration));
    apply_peer_authorizations(in, answer->peer_authorizations);
    pause = kRenewalInterval;
  }
}

}  // namespace desktop::session
