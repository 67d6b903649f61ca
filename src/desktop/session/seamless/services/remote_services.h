#pragma once

// The calls a seamless session makes on the remote application and
// notification services. Each runs as a task of its own that nobody waits
// for; failures are logged and never end the session.

#include <cstdint>
#include <string>

#include "base/async.h"
#include "base/queue.h"
#include "desktop/session/seamless/events/seamless_events.h"
#include "desktop/session/seamless/readers/loop_event.h"
#include "virtualdesktop/rpc/client.h"

namespace desktop::session {

// Every page of the session's application list, joined, as one
// `Applications` loop event; nothing when any page fails.
base::Task<void> list_applications(virtualdesktop::rpc::RpcClient client, base::Sender<LoopEvent> events);

// Exactly one `ApplicationLaunched` per request: started, or failed with the
// call's error.
base::Task<void> launch_application(std::string desktop_file_id, virtualdesktop::rpc::RpcClient client,
                                    SeamlessEventSink sink);

base::Task<void> invoke_notification_action(std::string action_key, virtualdesktop::rpc::RpcClient client,
                                            std::uint64_t notification_id);

// Its outcome is reported nowhere.
base::Task<void> dismiss_notification(virtualdesktop::rpc::RpcClient client, std::uint64_t notification_id);

}  // namespace desktop::session
