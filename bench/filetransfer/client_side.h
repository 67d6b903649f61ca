/*
 * Gives a benchmark the client end of a file transfer without a whole session. client_table opens
 * the control channel, builds a download table that sends through it, and starts a detached task
 * that passes the agent's responses back to the table. That task holds the table only weakly, so
 * it does not keep the table alive. The digest helper and the hashing loop stand apart from this.
 */
#pragma once

// What the file benchmarks share of the client's side: its download table
// over a loopback pair, answering the agent's confirmations, a digest's hex
// form, and the SHA-256 baseline of `size` bytes from memory.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "bench/common/loopback_pair.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"

namespace bench {

// Each byte gives two lowercase digits, high half first: 0xA7 becomes "a7".
inline std::string hex_of(const virtualdesktop::filetransfer::Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : d) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// On `ex`, the pair's runtime.
inline std::shared_ptr<desktop::session::filetransfer::download::DownloadTable> client_table(LoopbackPair& p,
                                                                                           const base::Executor& ex) {
  namespace dl = desktop::session::filetransfer::download;
  namespace transport = virtualdesktop::transport;
  auto channel = p.client->open_channel("marquen.norla.filetransfer.v1");
  if (!channel) return nullptr;
  auto control = std::make_shared<dl::testing::ControlSender>(channel->sender());
  auto clock = base::shared_clock_of(ex);
  // The request counter starts at 1. It is shared and atomic, so copies of the callback draw from
  // one sequence.
  auto table = dl::DownloadTable::create(dl::DownloadTableParts{
      .executor = ex,
      .connection = p.client,
      .progress = desktop::session::filetransfer::TransferProgress("bench", *clock),
      .send_control = [control](dl::pb::FileTransferMessage m) { return control->send(std::move(m)); },
      .control_ended = [control] { return control->ended(); },
      .next_request_id = [n = std::make_shared<std::atomic<std::uint64_t>>(1)] { return n->fetch_add(1); },
  });
  // The lambda captures nothing: its state is passed as parameters, which live in the coroutine,
  // while the lambda object itself is gone after this statement.
  base::spawn_detached(ex, [](std::weak_ptr<dl::DownloadTable> weak, transport::ChannelReceiver rx) -> base::Task<void> {
    for (;;) {
      auto m = co_await transport::receive_decoded<dl::pb::FileTransferMessage>(rx);
      if (!m || !*m) co_return;
      auto t = weak.lock();
      if (!t) co_return;
      if (auto* r = std::get_if<dl::pb::FileTransferResponse>(&(*m)->message)) t->confirm_download_choice(*r);
    }
  }(table, channel->take_receiver()));
  return table;
}

inline void run_sha256(benchmark::State& state, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 3);
  virtualdesktop::filetransfer::Sha256Stream sha;
  for (auto _ : state) {
    sha.update(bytes);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace bench
