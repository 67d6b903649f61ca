#pragma once

#include <string>
#include <vector>

#include "base/async.h"
#include "virtualdesktop/rpc/client.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// The channel types a seamless session announces in its hello: every type of
// the session catalogue but the terminal's, the session channel last. A new
// list on each call, since the hello takes it over.
std::vector<std::string> seamless_channel_names();

// Turns an opened service channel into a request/response client. The channel
// is driven by a task of its own on `executor`, detached: it ends with the
// channel, and then every call still waiting fails with "connection lost".
virtualdesktop::rpc::RpcClient spawn_rpc_client(const base::Executor& executor,
                                                virtualdesktop::transport::Channel channel);

}  // namespace desktop::session
