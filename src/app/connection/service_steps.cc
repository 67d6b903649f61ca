/*
 * Takes a connection through its service steps: opening a session yields an id, joining with that
 * id yields a participant, and running consumes the participant. The caller carries the id and the
 * participant from one step to the next, while the API, machine and key are kept here for reuse.
 * The offer maker and the source of neighbours are supplied from outside, so the steps do not
 * depend on the native stack.
 */
#include "app/connection/service_steps.h"

#include <utility>

#include "app/connection/session_features.h"
#include "desktop/service/api/sessions.h"
#include "desktop/session/participant/participant_api.h"
#include "virtualdesktop/transport/channel_types.h"

namespace app::connection {

namespace ds = desktop::session;

SessionServices native_session_services(base::Executor executor,
                                        std::shared_ptr<virtualdesktop::peer::NativeStack> stack,
                                        std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port) {
  // The offer maker is built once and reused by the joins, whereas the second member is a factory
  // that makes new SessionFeatures at each call.
  return SessionServices{
      ds::make_native_offer_maker(executor,
                                  virtualdesktop::peer::NativePeerConnector(std::move(stack), std::move(shared_port))),
      [executor] { return std::make_shared<SessionFeatures>(executor); }};
}

ServiceSteps::ServiceSteps(desktop_service::NorlaApi api, std::string machine_id, std::string account,
                           std::array<std::uint8_t, 32> machine_key, SessionServices services)
    : api_(std::move(api)),
      machine_id_(std::move(machine_id)),
      account_(std::move(account)),
      machine_key_(machine_key),
      services_(std::move(services)) {}

base::Task<desktop_service::ApiResult<std::string>> ServiceSteps::open_session() {
  auto session = co_await desktop_service::open_session(api_, machine_id_, account_);
  if (!session) co_return base::make_unexpected(std::move(session.error()));
  // Only the id is kept from the answer, as joining needs nothing else of it.
  co_return std::move(session->id);
}

base::Task<base::Result<ds::Participant, ds::ParticipantError>> ServiceSteps::join(std::string session_id) {
  ds::JoinRequest request;
  request.api = ds::make_participant_api(api_);
  request.offers = services_.offers;
  // Only the id is moved; the members are assigned without a move, so the same object can join
  // again.
  request.session_id = std::move(session_id);
  request.machine_id = machine_id_;
  request.channel_types = virtualdesktop::transport::SessionChannelTypes::shared();
  request.machine_key = machine_key_;
  co_return co_await ds::join_participant(std::move(request));
}

base::Task<base::Result<void, ds::SessionError>> ServiceSteps::run_session(ds::Participant participant,
                                                                           SharedCanvases canvases,
                                                                           ds::SeamlessEventSink sink,
                                                                           base::Receiver<HostEvent> host_events) {
  // The session takes over the participant, canvases, sink and event receiver, so a further run
  // needs new ones from the caller. Neighbours are asked for once per run, and the last callback
  // is how the session gives its participant back to leave.
  ds::SeamlessSession session{std::move(participant),
                              std::move(canvases),
                              std::move(sink),
                              std::move(host_events),
                              services_.neighbours(),
                              [](ds::Participant p) { return ds::leave_participant(std::move(p)); }};
  co_return co_await ds::run_seamless_session(std::move(session));
}

}  // namespace app::connection
