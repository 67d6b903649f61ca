/*
 * Carries agent requests from one incoming channel to a local agent socket and the answers back.
 * Each pass of the loop receives a request, checks its size, then its content, and sends exactly
 * one answer before the next request is read, so answers keep the order of the requests.
 */
#include "desktop/session/sshagent/agent_bridge.h"

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "desktop/session/sshagent/agent_request_filter.h"
#include "desktop/session/sshagent/local_agent.h"
#include "norla/proto/sshagent/agent_provider.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace agent = norla::proto::sshagent;

namespace {
constexpr std::string_view kLog = "desktop_session::sshagent";
}  // namespace

base::Task<void> bridge_agent_connection(transport::IncomingChannel incoming, std::string socket_path) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Opened before the channel is accepted, because only an unaccepted channel can still be refused
  // with a reason.
  auto local = LocalAgentConnection::open(executor, socket_path);
  if (!local) {
    base::log::info(kLog, kAgentUnreachableText, {{"error", local.error()}});
    incoming.refuse(transport::OpenFailureReason::ConnectFailed);
    co_return;
  }
  auto accepted = incoming.accept();
  if (!accepted) co_return;
  transport::Channel channel = std::move(*accepted);

  for (;;) {
    auto received = co_await transport::receive_decoded<agent::pb::AgentMessage>(channel.receiver());
    if (!received) co_return;
    if (!*received) {
      channel.close(transport::ErrorCode::NoError);
      co_return;
    }
    const base::Bytes request = std::move((*received)->data);
    // Checked before the filter, so the filter never sees a request of unusable size, such as an
    // empty one.
    if (!agent::agent_message_size_usable(request.size())) {
      channel.close(transport::ErrorCode::ProtocolViolation);
      co_return;
    }
    agent::pb::AgentMessage answer;
    if (agent_request_allowed(request)) {
      auto exchanged = co_await local->exchange(request);
      // After a failed exchange the agent's byte stream may stand in the middle of an answer, so
      // the connection is given up rather than used again.
      if (!exchanged) {
        base::log::info(kLog, kAgentFailedText, {{"error", exchanged.error()}});
        channel.close(transport::ErrorCode::Cancelled);
        co_return;
      }
      answer.data = std::move(*exchanged);
    } else {
      // A refused request still gets its one answer, and the loop goes on: the same connection can
      // carry an allowed request next.
      const std::uint8_t failure = agent::kAgentFailureAnswer;
      answer.data = base::Bytes::copy_from(std::span(&failure, 1));
    }
    if (!co_await transport::send_message(channel.sender(), answer)) co_return;
  }
}

}  // namespace desktop::session
