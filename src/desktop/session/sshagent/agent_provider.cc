#include "desktop/session/sshagent/agent_provider.h"

#include <variant>

#include "base/race.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace agent = norla::proto::sshagent;

base::Task<void> run_agent_provider(transport::Channel channel, base::Receiver<base::Unit> stop,
                                    AgentReportSink reports, agent::pb::ProviderRequest hello) {
  const auto ended = [&reports] { reports(agent::ProviderFailed{std::string(kProviderEndedText)}); };
  if (!co_await transport::send_message(channel.sender(), hello)) {
    ended();
    co_return;
  }
  for (;;) {
    // Readiness only, then a take: a losing branch must not swallow a report.
    auto next = co_await base::race(base::RaceStart::random, channel.receiver().ready(), stop.ready());
    if (next.index() == 1) {
      // Only a dropped sender makes it ready: nothing is ever sent on it.
      channel.close(transport::ErrorCode::NoError);
      co_return;
    }
    auto received = channel.receiver().try_receive_message();
    if (!received) continue;
    auto status = transport::decode_received<agent::pb::ProviderStatus>(std::move(*received));
    if (!status || !*status) {
      ended();
      co_return;
    }
    reports(agent::provider_report(**status));
  }
}

}  // namespace desktop::session
