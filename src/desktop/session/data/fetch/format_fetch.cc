#include "desktop/session/data/fetch/format_fetch.h"

#include <utility>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/store/chunk_store.h"
#include "desktop/session/data/store/source_wait.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {

namespace transport = virtualdesktop::transport;

namespace {

using Stored = std::shared_ptr<const StoredFormat>;
using FetchResult = base::Result<Stored, Status>;

base::unexpected<Status> fail(Code code, const char* text) { return base::make_unexpected(new_status(code, text)); }
base::unexpected<Status> not_stored() { return fail(Code::resource_exhausted, "the format could not be stored"); }

dtv1::DataRequest request_for(const OfferSource& source, std::string mime_type) {
  dtv1::DataRequest request;
  if (const auto* clipboard = std::get_if<dtv1::ClipboardSource>(&source)) {
    request.set_clipboard(*clipboard);
  } else {
    request.set_drag_id(std::get<std::string>(source));
  }
  request.set_mime_type(std::move(mime_type));
  return request;
}

// How the answer loop ended: with a result the channel is closed cleanly;
// a failed disk job releases the channel's handles instead.
struct LoopEnd {
  FetchResult result;
  bool close_channel = true;
};

// What one fetch holds of received bytes not yet stored, beside the
// channel's window.
constexpr std::uint64_t kUnstoredLimit = 2 << 20;
// How many received bytes start the store's idle jobs while answers come
// faster than the loop takes them: a disk that keeps up then costs two job
// starts per batch, not per answer.
constexpr std::uint64_t kStoreBatch = 512 << 10;

// Received data goes to a ChunkStore as it arrives, its jobs started per
// batch and whenever the loop waits for them; when the loop waits for the
// channel the hash job alone starts (had it waited for a whole batch,
// SHA-256, the slowest stage, would fall behind the link and finish late),
// while the write job takes a batch at a time, in fewer and larger writes.
// An answer's credit goes back at once while fewer than kUnstoredLimit bytes
// wait to be stored, else once they are: the source keeps sending while the
// disk keeps up, and never has more unstored bytes here than that limit and
// the channel's window.
// Queued answers are taken without waiting; while credit is held the loop
// waits for the store, never for the channel, where the source may be
// waiting for that credit.
class AnswerLoop {
 public:
  AnswerLoop(transport::ChannelReceiver& rx, std::shared_ptr<FormatWriter> writer, std::uint64_t declared,
             base::BlockingPool& pool)
      : rx_(rx),
        writer_(std::move(writer)),
        check_(declared),
        pool_(pool),
        store_(std::make_shared<ChunkStore<FormatWriter>>(writer_)) {}

  // The loop raced once against the source's deadline, so that an answer
  // costs no race against a timer.
  base::Task<LoopEnd> run() {
    SourceWait wait;
    const base::Clock& clock = base::clock_of(co_await base::asio::this_coro::executor);
    auto won = co_await base::race(base::RaceStart::in_order, take_answers(wait),
                                   source_deadline(clock, wait, kAnswerWait));
    if (won.index() == 1) {
      co_return co_await failed(new_status(Code::deadline_exceeded, "the data source stopped sending"));
    }
    co_return std::move(std::get<0>(won));
  }

 private:
  void start_store() {
    store_->start(pool_);
    unstarted_ = 0;
  }
  // Credit for what the store caught up with; false when it failed.
  bool give_credit() {
    auto now = store_->stored();
    if (!now) return false;
    for (; held_ > 0 && accepted_ - *now <= kUnstoredLimit; --held_) rx_.release_next_received_credit();
    return true;
  }
  // Waits until the jobs are done with the writer; false when one failed.
  base::Task<bool> settle() {
    start_store();
    co_await store_->settle(accepted_);
    co_return give_credit();
  }
  // Ends with `status`. The writer's file is closed here once the jobs let
  // go of it, rather than by whichever thread drops the writer last.
  base::Task<LoopEnd> failed(Status status) {
    const bool stored = co_await settle();
    if (stored) (void)FormatWriter(std::move(*writer_));
    co_return LoopEnd{base::make_unexpected(std::move(status)), stored};
  }

  base::Task<LoopEnd> take_answers(SourceWait& wait) {
    const base::Clock& clock = base::clock_of(co_await base::asio::this_coro::executor);
    for (;;) {
      if (!give_credit()) co_return LoopEnd{not_stored(), false};
      auto answer = try_read_answer(rx_);
      if (!answer) {
        if (held_ > 0) {
          // Woken as soon as credit can go back: the hash job then still
          // has the whole limit queued while the source's next answers come.
          // Credit goes back for every answer held by then, in one batch.
          start_store();
          auto progressed = store_->wake_at(accepted_ - kUnstoredLimit);
          if (!give_credit()) co_return LoopEnd{not_stored(), false};
          if (held_ > 0) co_await progressed.wait();
          continue;
        }
        if (unstarted_ > 0) store_->start_hashing(pool_);
        wait.waiting = true;
        wait.since = clock.now();
        co_await rx_.ready();
        wait.waiting = false;
        continue;
      }
      if (!*answer) co_return co_await failed(std::move(answer->error()));
      auto step = check_.next(**answer, accepted_);
      if (auto* status = std::get_if<Status>(&step)) co_return co_await failed(std::move(*status));
      if (auto* write = std::get_if<FormatAnswerCheck::Write>(&step)) {
        accepted_ += write->chunk->size();
        unstarted_ += write->chunk->size();
        store_->queue(*write->chunk);
        if (unstarted_ >= kStoreBatch) start_store();
        ++held_;
        continue;
      }
      const auto& finish = std::get<FormatAnswerCheck::Finish>(step);
      if (!co_await settle()) co_return LoopEnd{not_stored(), false};
      Stored stored = std::move(*writer_).finish();
      rx_.release_next_received_credit();
      if (FormatAnswerCheck::digest_matches(finish, stored->sha256())) co_return LoopEnd{std::move(stored)};
      co_return LoopEnd{fail(Code::data_loss, "the data does not match its digest")};
    }
  }

  transport::ChannelReceiver& rx_;
  const std::shared_ptr<FormatWriter> writer_;
  const FormatAnswerCheck check_;
  base::BlockingPool& pool_;
  const std::shared_ptr<ChunkStore<FormatWriter>> store_;
  std::uint64_t accepted_ = 0;   // bytes taken for storing, stored or not
  std::size_t held_ = 0;         // received answers whose credit is held back
  std::uint64_t unstarted_ = 0;  // bytes queued since the jobs were last started
};

}  // namespace

base::Task<FetchResult> fetch_transfer_data(std::shared_ptr<transport::Connection> connection, OfferSource source,
                                            std::string mime_type, FormatBudget budget) {
  auto channel = connection->open_channel(kDataChannelType);
  if (!channel) co_return fail(Code::unavailable, "the connection ended");
  if (!co_await transport::send_message(channel->sender(), request_for(source, std::move(mime_type)))) {
    co_return fail(Code::unavailable, "the connection ended");
  }
  auto& rx = channel->receiver();
  auto first = co_await receive_first_answer(rx);
  if (!first) co_return base::make_unexpected(std::move(first.error()));
  if (auto* error = first->error()) co_return base::make_unexpected(std::move(*error));
  const std::uint64_t* declared = first->length();
  if (!declared) co_return fail(Code::data_loss, "the format source returned no length");
  rx.release_next_received_credit();

  auto reservation = budget.reserve(*declared);
  if (!reservation) co_return base::make_unexpected(std::move(reservation.error()));
  auto writer = co_await base::spawn_blocking([] { return FormatWriter::create(); });
  if (!writer) co_return not_stored();
  writer->hold(std::move(*reservation));

  AnswerLoop loop(rx, std::make_shared<FormatWriter>(std::move(*writer)), *declared,
                  base::blocking_pool_of(co_await base::asio::this_coro::executor));
  auto end = co_await loop.run();
  if (end.close_channel) channel->close(transport::ErrorCode::NoError);
  co_return std::move(end.result);
}

}  // namespace desktop::session::data
