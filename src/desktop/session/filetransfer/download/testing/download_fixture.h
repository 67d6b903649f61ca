#pragma once

// Test-only: a client's download table over the in-memory transport, facing
// the file-offering agent stand-in, with the part of the transfer task that
// hands the session's answers to the table.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "testing/agent/file_offer_agent.h"
#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::filetransfer::download::testing {

inline constexpr const char* kControlChannelType = "marquen.norla.filetransfer.v1";

// Joins the session's answers and applies them, as the transfer task does.
inline base::Task<void> apply_answers(std::weak_ptr<DownloadTable> weak, virtualdesktop::transport::ChannelReceiver rx) {
  namespace ft = virtualdesktop::filetransfer;
  ft::ControlPartJoiner joiner;
  auto& clock = base::clock_of(co_await base::asio::this_coro::executor);
  for (;;) {
    auto received = co_await virtualdesktop::transport::receive_decoded<pb::FileTransferMessage>(rx);
    if (!received || !*received) co_return;
    auto table = weak.lock();
    if (!table) co_return;
    auto* response = std::get_if<pb::FileTransferResponse>(&(*received)->message);
    if (!response) continue;
    auto binding = table->lookup_download(response->transfer_id);
    auto joined = ft::join_control_parts(joiner, std::move(**received), binding ? &binding->manifest : nullptr,
                                         clock.now());
    if (!joined || !*joined) continue;
    table->confirm_download_choice(std::get<pb::FileTransferResponse>((**joined).message));
  }
}

struct DownloadFixture {
  data::testing::SessionPair pair;
  testing_agent::FileOfferAgent agent{"t1"};
  TransferProgress progress{"generation", pair.rt.clock()};
  std::shared_ptr<ControlSender> control;
  virtualdesktop::transport::ChannelSender control_sender;
  std::shared_ptr<DownloadTable> table;
  std::optional<base::JoinHandle<void>> serving, answering;
  // Channels of other types than the agent's, taken here when set.
  std::function<void(virtualdesktop::transport::IncomingChannel, const base::Executor&)> other_channels;

  // The agent's side: its content and control channels, and the others.
  base::Task<void> serve_agent() {
    auto ex = co_await base::asio::this_coro::executor;
    while (auto next = co_await pair.agent_events.incoming.recv()) {
      auto rest = agent.serve_content_channel(std::move(*next), ex);
      if (!rest) continue;
      if (rest->channel_type() == kControlChannelType) {
        if (auto channel = rest->accept()) base::spawn_detached(ex, agent.serve_control_channel(std::move(*channel)));
      } else if (other_channels) {
        other_channels(std::move(*rest), ex);
      }
    }
  }

  // Opens the control channel and makes the table; `tune` adjusts its parts.
  template <typename Tune = void (*)(DownloadTableParts&)>
  void start(Tune tune = [](DownloadTableParts&) {}) {
    serving.emplace(pair.rt.spawn(serve_agent()));
    auto channel = pair.client->open_channel(kControlChannelType);
    control_sender = channel->sender();
    control = std::make_shared<ControlSender>(channel->sender());
    DownloadTableParts parts{
        .executor = pair.rt.executor(),
        .connection = pair.client,
        .progress = progress,
        .send_control = [c = control](pb::FileTransferMessage m) { return c->send(std::move(m)); },
        .control_ended = [c = control] { return c->ended(); },
        .next_request_id = [n = std::make_shared<std::atomic<std::uint64_t>>(1)] { return n->fetch_add(1); },
    };
    tune(parts);
    table = DownloadTable::create(std::move(parts));
    answering.emplace(pair.rt.spawn(apply_answers(table, channel->take_receiver())));
  }

  std::shared_ptr<RemoteOffer> register_remote_offer(bool clipboard = true) {
    auto offer = table->register_remote_offer(agent.offer(), clipboard);
    EXPECT_TRUE(offer);
    return offer ? *offer : nullptr;
  }

  template <typename T>
  base::ValueOrUnit<T> run(base::Task<T> t) { return pair.run(std::move(t)); }

  // Lets detached tasks (reports, cancels) run to their ends.
  void settle() {
    pair.run([]() -> base::Task<void> { co_await base::sleep(std::chrono::milliseconds(1)); }());
    for (int i = 0; i < 5; ++i) {
      pair.rt.run_until_idle();
      pair.rt.context().run_one_for(std::chrono::milliseconds(5));
    }
  }
};

}  // namespace desktop::session::filetransfer::download::testing
