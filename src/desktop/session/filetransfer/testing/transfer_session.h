/*
 * Gives tests a started table and blocking helpers around it: each coroutine is driven to its end
 * by pair.run, so a test reads as plain sequential code. The constructor starts the client side
 * and then accepts its control channel, after which send and next talk to the table as the session
 * would. Offers are put straight into the table with a finished manifest, so no preparation has to
 * run.
 */
#pragma once

// Test-only: a client's transfer table over the in-memory transport, with
// the session's end of the control channel in the test's hands, and local
// offers made from plain entries.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::filetransfer::testing {

inline pb::FileEntry file_entry(std::string id, int type, std::uint64_t size, std::string parent = "",
                                std::string name = "") {
  pb::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  // Reads e.file_id, not id, which has been moved from by now. Without a name, id "1" becomes
  // "n1".
  e.name = name.empty() ? "n" + e.file_id : std::move(name);
  e.type = pb::FileEntryType{type};
  e.size_bytes = size;
  return e;
}

inline vft::FileManifest build_manifest(const std::string& transfer_id, std::vector<pb::FileEntry> entries) {
  pb::FileTransferOffer offer;
  offer.transfer_id = transfer_id;
  offer.entry_count = entries.size();
  // The offer's totals are derived from the entries so that the two agree: entries of 3 and 4
  // bytes give a count of 2 and a total of 7.
  for (const auto& e : entries) offer.total_size_bytes += e.size_bytes;
  auto built = vft::FileManifest::build(std::move(offer), std::move(entries), vft::kNoEntryLimit);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// What an offer's completion heard.
struct CompletionLog {
  std::vector<std::string> calls;
  OfferCompletion completion() {
    // The callback points at this log, so the log must stay in place for as long as the offer can
    // still complete.
    return [this](OfferOutcome o) {
      if (o) {
        // Granted ids "1" and "2" are logged as "ok 1 2", while a failure is logged as its code
        // and message, such as "1 the transfer was cancelled".
        std::string ids = "ok";
        for (const auto& id : *o) ids += " " + id;
        calls.push_back(ids);
      } else {
        calls.push_back(std::to_string(o.error().code) + " " + o.error().message);
      }
    };
  }
};

struct TransferSession {
  data::testing::SessionPair pair;
  std::shared_ptr<TransferTable> table;
  transport::Channel control;  // the session's end

  TransferSession() {
    // The last argument is the generation that transfer commands must carry to be obeyed.
    auto started = start_file_transfers(
        pair.rt.executor(), pair.client,
        {std::string(::norla::proto::filetransfer::kControlChannelType),
         std::string(::norla::proto::filetransfer::kContentChannelType)},
        "g1");
    table = *started;
    // Has to follow the start, which opens the channel accepted here; until then control has no
    // peer to talk to.
    pair.run(accept(control));
  }

  // The next channel the client opens, accepted on the session's side.
  base::Task<void> accept(transport::Channel& into) {
    // Suspends until the client opens a channel, so `into` must outlive the task.
    auto incoming = co_await pair.agent_events.incoming.recv();
    auto channel = incoming->accept();
    into = std::move(*channel);
  }

  // A ready local offer of `entries` under `transfer_id`.
  LocalOffer& offer(const std::string& transfer_id, std::vector<pb::FileEntry> entries, CompletionLog* log = nullptr,
                    FileSources sources = {}) {
    LocalOffer o;
    o.manifest = build_manifest(transfer_id, std::move(entries));
    o.sources = std::move(sources);
    if (log) o.completion = log->completion();
    // The progress entry is built from the manifest, so it has to begin before the offer is moved
    // into the table.
    table->progress().begin_prepared({o.manifest->offer(), o.manifest->entries()}, TransferDirection::upload,
                                     TransferPhase::waiting);
    table->insert_local_offer(transfer_id, std::move(o));
    // The spelled-out return type keeps this a reference. It stays valid while other offers are
    // added, since unordered_map does not move its elements, but not after this offer is ended or
    // superseded.
    return table->with_local_offers([&](auto& m) -> LocalOffer& { return m.at(transfer_id); });
  }

  void send(pb::FileTransferMessage m) {
    // A failed assertion below leaves this helper only; the calling test goes on.
    auto sent = pair.run(transport::send_message(control.sender(), m));
    ASSERT_TRUE(sent.has_value());
  }
  // The defaults make a complete request in one part. To send one in two, call with part 0 and
  // last false, then with part 1 and last true, under the same request id.
  void send_request(std::uint64_t request_id, std::string transfer_id, std::vector<std::string> ids,
                    std::uint64_t part = 0, bool last = true) {
    pb::FileTransferMessage m;
    auto& r = m.set_request();
    r.request_id = request_id;
    r.transfer_id = std::move(transfer_id);
    r.file_ids = std::move(ids);
    r.part_index = part;
    r.last_part = last;
    send(std::move(m));
  }
  void send_result(std::string transfer_id, std::vector<std::string> ids, std::vector<std::string> skipped = {},
                   std::optional<data::Status> error = std::nullopt) {
    pb::FileTransferMessage m;
    auto& r = m.set_result();
    r.transfer_id = std::move(transfer_id);
    r.file_ids = std::move(ids);
    r.skipped_file_ids = std::move(skipped);
    r.error = std::move(error);
    // A result is sent as a single, final part.
    r.last_part = true;
    send(std::move(m));
  }
  // The next control message the client sent, or nothing at the channel's end.
  std::optional<pb::FileTransferMessage> next() {
    auto got = pair.run(transport::receive_decoded<pb::FileTransferMessage>(control.receiver()));
    // Any failed receive gives nothing, not just the channel's end.
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Lets every queued message be handled.
  void settle() { pair.run(base::sleep(std::chrono::milliseconds(1))); }

  std::optional<::desktop::session::TransferProgress> progress_of(const std::string& id) {
    // Searches a fresh snapshot on each call, so a test must ask again after a change; a dismissed
    // transfer gives nothing.
    for (auto& e : table->progress_snapshot()) {
      if (e.transfer_id == id) return e;
    }
    return std::nullopt;
  }
};

}  // namespace desktop::session::filetransfer::testing
