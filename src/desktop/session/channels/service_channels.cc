/*
 * Gives the session its own list of channel type names and puts a request/response client on top
 * of an opened channel.
 */
#include "desktop/session/channels/service_channels.h"

#include <utility>

#include "base/task.h"
#include "norla/proto/session/session_helpers.h"

namespace desktop::session {

std::vector<std::string> seamless_channel_names() {
  const auto names = norla::proto::session::desktop_channel_types();
  return std::vector<std::string>(names.begin(), names.end());
}

virtualdesktop::rpc::RpcClient spawn_rpc_client(const base::Executor& executor,
                                                virtualdesktop::transport::Channel channel) {
  auto [client, requests] = virtualdesktop::rpc::RpcClient::create();
  // `client` is not moved, since the caller gets it too; the request queue and the channel belong
  // to the task from here on.
  base::spawn_detached(executor, virtualdesktop::rpc::RpcClient::drive(client, std::move(requests), std::move(channel)));
  return client;
}

}  // namespace desktop::session
