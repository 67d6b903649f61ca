#include "desktop/session/filetransfer/download/content_download.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/store/chunk_store.h"
#include "desktop/session/data/store/source_wait.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/transfer_results.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::filetransfer::download {

namespace transport = virtualdesktop::transport;

namespace {

using ContentResult = base::Result<SharedContent, Status>;
using data::SourceWait;
using data::source_deadline;

base::unexpected<Status> fail(Code code, const char* text) {
  return base::make_unexpected(data::new_status(code, text));
}

// What one file's download holds of received parts not yet written, beside
// the channel's window.
constexpr std::uint64_t kUnwrittenLimit = 2 << 20;
// How many more stored bytes a file's progress waits for.
constexpr std::uint64_t kProgressStep = 1 << 20;
// How many received bytes start the store's idle jobs while parts come
// faster than the loop takes them: a disk that keeps up then costs two job
// starts per batch, not a wake-up of a pool thread per part.
constexpr std::uint64_t kStoreBatch = 512 << 10;

bool digest_matches(const base::Bytes& sent, const Digest& ours) {
  return sent.size() == ours.size() && std::equal(ours.begin(), ours.end(), sent.begin());
}

// The content loop of one file on its channel. Received bytes go to the
// file's ChunkStore as they arrive, its jobs started per batch and whenever
// the loop waits for them; when the loop waits for the channel the hash job
// alone starts, and once it caught up it writes what waits (so readers see
// each part soon after it came). A message's credit goes back at once
// while fewer than kUnwrittenLimit bytes wait to be stored, else once they
// are: the session keeps sending while the disk keeps up, and never has more
// unstored bytes here than that limit and the channel's window.
//
// The session's deadline for each message is kept apart from the loop (see
// source_deadline), so that a message costs no race against a timer.
base::Task<ContentResult> receive_parts(const ResolvedFile& file, transport::Channel& channel,
                                        TransferProgress& progress, SourceWait& wait) {
  auto& rx = channel.receiver();
  StoredFile& stored = *file.file;
  const std::uint64_t size = file.entry.size_bytes;
  const std::string& transfer_id = file.offer->transfer_id();
  const auto ex = co_await base::asio::this_coro::executor;
  const base::Clock& clock = base::clock_of(ex);
  base::BlockingPool& pool = base::blocking_pool_of(ex);
  auto refuse = [&](Code code, const char* text) {
    channel.close(transport::ErrorCode::Cancelled);
    return ContentResult(fail(code, text));
  };
  const auto store = std::make_shared<data::ChunkStore<StoredFile>>(file.file);
  std::uint64_t accepted = 0;  // bytes taken for storing, stored or not
  std::uint64_t reported = 0;
  std::size_t held = 0;  // received parts whose credit is held back
  std::uint64_t unstarted = 0;  // bytes queued since the jobs were last started
  auto start_store = [&] {
    store->start(pool);
    unstarted = 0;
  };
  // Credit for what the store caught up with; false when it failed.
  auto give_credit = [&] {
    auto now = store->stored();
    if (!now) return false;
    // Progress in steps, as a watcher wants it, and the whole at the end.
    if (*now >= reported + kProgressStep || (*now == size && *now != reported)) {
      reported = *now;
      progress.add_file_bytes(transfer_id, file.entry.file_id, file.entry.name, reported);
    }
    for (; held > 0 && accepted - *now <= kUnwrittenLimit; --held) rx.release_next_received_credit();
    return true;
  };
  for (;;) {
    // Queued messages are taken without waiting. With nothing queued, a
    // loop whose credit waits for the store waits for its progress (readers
    // see each part as it is written, from the job itself); otherwise for
    // the next message, at most 30 seconds.
    if (!give_credit()) co_return fail(Code::resource_exhausted, "the file could not be stored");
    auto received = rx.try_receive_queued_message();
    if (!received) {
      if (held > 0) {
        // Woken as soon as credit can go back: the hash job then still has
        // the whole limit queued while the session's next parts come. Credit
        // goes back for every part held by then, in one batch.
        start_store();
        auto progressed = store->wake_at(accepted - kUnwrittenLimit);
        if (!give_credit()) co_return fail(Code::resource_exhausted, "the file could not be stored");
        if (held > 0) co_await progressed.wait();
      } else {
        if (unstarted > 0) store->start_hashing(pool);
        wait.waiting = true;
        wait.since = clock.now();
        co_await rx.ready();
        wait.waiting = false;
      }
      continue;
    }
    if (!*received) co_return fail(Code::unavailable, kConnectionEnded);
    if (!**received) co_return fail(Code::data_loss, "the file ended without a digest");
    auto message = pb::FileContent::decode(***received);
    if (!message) co_return fail(Code::data_loss, "the file message is malformed");

    if (std::holds_alternative<std::monostate>(message->part)) co_return refuse(Code::data_loss, "the file message is empty");
    if (auto* data = std::get_if<base::Bytes>(&message->part)) {
      const std::uint64_t room = accepted > size ? 0 : size - accepted;
      if (data->size() > kContentPartLimit || data->size() > room) {
        co_return refuse(Code::data_loss, "the file exceeds its declared size");
      }
      accepted += data->size();
      unstarted += data->size();
      store->queue(std::move(*data));
      if (unstarted >= kStoreBatch) start_store();
      ++held;
      continue;
    }
    // The end: every part is stored before the digest is taken.
    start_store();
    co_await store->settle(accepted);
    if (!give_credit()) co_return fail(Code::resource_exhausted, "the file could not be stored");
    auto& end = std::get<pb::FileContentEnd>(message->part);
    if (end.error) {
      channel.close(transport::ErrorCode::Cancelled);
      co_return base::make_unexpected(std::move(*end.error));
    }
    if (stored.written_len() != size) co_return refuse(Code::data_loss, "the file length does not match");
    auto content = co_await base::spawn_blocking([&] { return stored.finish(); });
    if (!content) co_return fail(Code::resource_exhausted, "the file could not be stored");
    if (!digest_matches(end.sha256, (*content)->digest())) {
      co_return refuse(Code::data_loss, "the file digest does not match");
    }
    rx.release_next_received_credit();
    channel.close(transport::ErrorCode::NoError);
    progress.mark_file_done(transfer_id, file.entry.file_id);
    co_return std::move(*content);
  }
}

// The loop raced once against the session's deadline.
base::Task<ContentResult> receive_content(const ResolvedFile& file, transport::Channel& channel,
                                          TransferProgress& progress) {
  SourceWait wait;
  const base::Clock& clock = base::clock_of(co_await base::asio::this_coro::executor);
  auto won = co_await base::race(base::RaceStart::in_order, receive_parts(file, channel, progress, wait),
                                 source_deadline(clock, wait, kContentReceiveWait));
  if (won.index() == 1) co_return fail(Code::deadline_exceeded, "the file source stopped");
  co_return std::move(std::get<0>(won));
}

}  // namespace

base::Task<base::Result<void, Status>> confirm_file_choice(std::shared_ptr<RemoteOffer> offer) {
  if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
  auto table = offer->table();
  if (!table) co_return fail(Code::unavailable, kConnectionEnded);
  auto binding = offer->binding().get();
  if (!binding) co_return fail(Code::failed_precondition, "the manifest is not ready");

  const std::uint64_t request_id = table->next_request_id();
  pb::FileTransferRequest request;
  request.request_id = request_id;
  request.transfer_id = offer->transfer_id();
  request.clipboard = offer->clipboard();
  request.last_part = true;
  std::unordered_set<std::string> chosen;
  for (const auto e : binding->manifest.entries()) {
    request.file_ids.emplace_back(e.file_id());
    chosen.emplace(e.file_id());
  }
  auto reply = table->await_confirmation(request_id, offer->transfer_id(), std::move(chosen));
  struct Forget {
    DownloadTable& table;
    std::uint64_t id;
    ~Forget() { table.forget_confirmation(id); }
  } forget{*table, request_id};

  pb::FileTransferMessage message;
  message.message = std::move(request);
  if (auto sent = co_await table->send_control(std::move(message)); !sent) co_return sent;

  auto answer = co_await base::timeout(kChoiceConfirmWait, reply.recv());
  if (!answer) co_return fail(Code::deadline_exceeded, "the file choice was not confirmed");
  if (!*answer) co_return fail(Code::unavailable, kConnectionEnded);
  co_return std::move(**answer);
}

base::Task<base::Result<void, Status>> ensure_choice_confirmed(std::shared_ptr<RemoteOffer> offer) {
  auto confirmed = co_await offer->choice_confirmed().get_or_init<Status>(
      [offer]() -> base::Task<base::Result<base::Unit, Status>> {
        auto r = co_await confirm_file_choice(offer);
        if (!r) co_return base::make_unexpected(std::move(r.error()));
        co_return base::Unit{};
      });
  if (!confirmed) co_return base::make_unexpected(std::move(confirmed.error()));
  co_return base::Result<void, Status>{};
}

base::Task<ContentResult> download_file_content(ResolvedFile file) {
  if (auto confirmed = co_await ensure_choice_confirmed(file.offer); !confirmed) {
    co_return base::make_unexpected(std::move(confirmed.error()));
  }
  auto guard = data::begin_data_operation();
  if (!guard) co_return base::make_unexpected(std::move(guard.error()));
  auto table = file.offer->table();
  if (!table) co_return fail(Code::unavailable, kConnectionEnded);
  // The peer's declared size is charged before any byte is written.
  auto space = table->storage().reserve(file.entry.size_bytes);
  if (!space) co_return base::make_unexpected(std::move(space.error()));
  file.file->hold(std::move(*space));

  auto channel = table->connection()->open_channel(kContentChannelType);
  if (!channel) co_return fail(Code::unavailable, "the file channel is unavailable");
  pb::FileContentRequest request;
  request.transfer_id = file.offer->transfer_id();
  request.content = file.entry.file_id;
  if (!co_await transport::send_message(channel->sender(), request)) co_return fail(Code::unavailable, kConnectionEnded);
  table->progress().add_file_bytes(file.offer->transfer_id(), file.entry.file_id, file.entry.name, 0);
  co_return co_await receive_content(file, *channel, table->progress());
}

void start_file_download(const ResolvedFile& file) {
  if (file.file->mark_started()) return;
  auto table = file.offer->table();
  if (!table) {
    file.file->store_result(data::new_status(Code::unavailable, kConnectionEnded));
    return;
  }
  auto guard = data::begin_data_operation();
  if (!guard) {
    file.file->store_result(std::move(guard.error()));
    return;
  }
  base::spawn_detached(table->executor(), run_file_download(file, std::move(*guard)));
}

base::Task<ContentResult> download_file(ResolvedFile file) {
  auto now = file.file->snapshot_result();
  if (auto* failed = std::get_if<Status>(&now)) co_return base::make_unexpected(std::move(*failed));
  if (std::holds_alternative<NotYet>(now)) {
    if (!file.offer->live()) co_return base::make_unexpected(file.offer->transfer_failure());
    start_file_download(file);
  }
  co_return co_await wait_stored_file(std::move(file));
}

base::Task<ContentResult> wait_stored_file(ResolvedFile file) {
  for (;;) {
    // Registered before the look, so a wake-up in between is not lost.
    auto woken = file.file->written().register_waiter();
    auto now = file.file->snapshot_result();
    if (auto* stored = std::get_if<SharedContent>(&now)) co_return keep_if_file_live(file, std::move(*stored));
    if (auto* failed = std::get_if<Status>(&now)) co_return base::make_unexpected(std::move(*failed));
    if (!file.offer->live()) co_return base::make_unexpected(file.offer->transfer_failure());
    co_await base::race(base::RaceStart::random, woken.wait(), file.offer->lease().cancelled());
  }
}

base::Task<void> run_file_download(ResolvedFile file, data::DataOperationGuard guard) {
  auto won = co_await base::race(base::RaceStart::in_order, file.offer->lease().cancelled(),
                                 download_file_content(file));
  ContentResult result = won.index() == 0 ? ContentResult(base::make_unexpected(file.offer->transfer_failure()))
                                          : std::get<1>(std::move(won));
  if (result) {
    file.file->store_result(std::move(*result));
  } else {
    file.file->store_result(result.error());
    (void)co_await send_transfer_result(file.offer, std::move(result.error()));
  }
  (void)guard;
}

}  // namespace desktop::session::filetransfer::download
