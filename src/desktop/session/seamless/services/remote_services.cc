/*
 * Makes the remote calls of a seamless session, each as a coroutine that takes its client and
 * arguments by value and so depends on no caller staying alive. Listing applications follows the
 * pages until none is left and queues one event for the loop. Launching an application answers
 * through the event sink instead, on success and on failure alike. The two notification calls
 * produce no event.
 */
#include "desktop/session/seamless/services/remote_services.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "norla/proto/application/application_listing.h"
#include "norla/proto/notification/notification_calls.h"

namespace desktop::session {

namespace app = norla::proto::application;
namespace notif = norla::proto::notification;
using virtualdesktop::rpc::kCallTimeout;

namespace {
constexpr std::string_view kLog = "desktop_session::seamless";
}

base::Task<void> list_applications(virtualdesktop::rpc::RpcClient client, base::Sender<LoopEvent> events) {
  app::ApplicationListing listing;
  // The optional drives the loop: add_page gives back the request for the next page, or an empty
  // optional after the last one.
  std::optional<app::pb::ListApplicationsRequest> request = app::ApplicationListing::first_request();
  while (request) {
    auto page = co_await client.call<app::pb::ListApplicationsResponse>(app::kListApplicationsPath, *request,
                                                                        kCallTimeout);
    if (!page) {
      base::log::info(kLog, app::kNotListedText, {{"error", page.error().text()}});
      // The pages gathered so far are dropped with `listing`, so the loop never gets a partial
      // list.
      co_return;
    }
    auto next = listing.add_page(std::move(*page));
    if (!next) {
      base::log::info(kLog, app::kNotListedText, {{"error", next.error()}});
      co_return;
    }
    request = std::move(*next);
  }
  events.send_now(LoopEvent{loop_event::Applications{std::move(listing).take_applications()}, {}});
}

base::Task<void> launch_application(std::string desktop_file_id, virtualdesktop::rpc::RpcClient client,
                                    SeamlessEventSink sink) {
  // The id is passed without std::move because both outcomes below still need it for their event.
  auto launched = co_await client.call<app::pb::LaunchApplicationResponse>(
      app::kLaunchApplicationPath, app::launch_request(desktop_file_id), kCallTimeout);
  if (launched) {
    (*sink)(seamless_event::ApplicationLaunched{std::move(desktop_file_id), LaunchStarted{}});
    co_return;
  }
  // Logged before the event is built, since that moves the error and the id away.
  base::log::info(kLog, app::kNotStartedText,
                  {{"error", launched.error().text()}, {"desktop_file_id", desktop_file_id}});
  (*sink)(seamless_event::ApplicationLaunched{std::move(desktop_file_id), LaunchFailed{std::move(launched.error())}});
}

base::Task<void> invoke_notification_action(std::string action_key, virtualdesktop::rpc::RpcClient client,
                                            std::uint64_t notification_id) {
  auto done = co_await client.call<notif::pb::InvokeNotificationActionResponse>(
      notif::kInvokeActionPath, notif::action_request(notification_id, std::move(action_key)), kCallTimeout);
  if (!done) base::log::info(kLog, notif::kActionFailedText, {{"error", done.error().text()}});
}

// The result is discarded on purpose, so a failed call is not even logged.
base::Task<void> dismiss_notification(virtualdesktop::rpc::RpcClient client, std::uint64_t notification_id) {
  (void)co_await client.call<notif::pb::DismissNotificationResponse>(
      notif::kDismissPath, notif::dismiss_request(notification_id), kCallTimeout);
}

}  // namespace desktop::session
