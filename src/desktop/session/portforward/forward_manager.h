#pragma once

#include <memory>
#include <vector>

#include "base/async.h"
#include "base/watch.h"
#include "desktop/session/events/session_events.h"
#include "desktop/session/portforward/forward_state.h"

namespace desktop::session {

// Keeps the session's forwards equal to the wanted list: on every change it
// deletes the forwards no longer wanted, then creates the missing ones in
// list order, binding, reporting and serving the listener of each local
// forward. A forward the session does not create is reported as
// ForwardFailed and tried again only on the next change. Ends when the
// list's sender is gone, leaving the forwards it made.
base::Task<void> run_forward_manager(base::WatchReceiver<std::vector<pfv1::ForwardSpec>> wanted,
                                     std::shared_ptr<PortForwardShared> shared, SessionEventCallback events);

}  // namespace desktop::session
