#pragma once

#include <functional>
#include <string_view>

#include "base/async.h"
#include "base/queue.h"
#include "norla/proto/sshagent/agent_provider.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// What a running provider tells its session: each status the machine
// reports, and its own end when it ended by itself.
using AgentReportSink = std::function<void(norla::proto::sshagent::ProviderReport)>;

// The report a provider makes when its channel ended or failed on its own:
// the machine's agent socket is gone, so the last status (possibly "ready")
// no longer holds.
inline constexpr std::string_view kProviderEndedText = "the SSH agent forwarding ended";

// The provider task of one session: introduces this computer's agent on
// `channel` with `hello`, then passes on every status report until `stop`'s sender is
// dropped (the channel is closed with 1, nothing is reported) or the channel
// ends or fails (reported as failed with kProviderEndedText).
base::Task<void> run_agent_provider(virtualdesktop::transport::Channel channel, base::Receiver<base::Unit> stop,
                                    AgentReportSink reports, norla::proto::sshagent::pb::ProviderRequest hello);

}  // namespace desktop::session
