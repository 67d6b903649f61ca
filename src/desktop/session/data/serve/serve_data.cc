#include "desktop/session/data/serve/serve_data.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "norla/proto/datatransfer/data_helpers.h"
#include "virtualdesktop/transport/framing.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {

namespace transport = virtualdesktop::transport;
namespace helpers = ::norla::proto::datatransfer;

namespace {

constexpr std::string_view kLog = "desktop_session::data";
// What one job of a served answer reads, and how many such jobs run ahead
// of the batch being sent: at most kServedAhead + 1 batches are in memory
// beside those the transport keeps until the session has them, and at most
// kServedAhead spare ones.
// With one job ahead the sender waited on every batch for its round trip to
// the pool; four (2 MiB, half the data channel's window) keep the window full
// while the pool is slow to answer.
constexpr std::uint64_t kServedBatch = 512 << 10;
constexpr std::size_t kServedAhead = 4;

base::unexpected<Status> fail(Code code, const char* text) { return base::make_unexpected(new_status(code, text)); }

bool offers(const std::vector<std::string>& types, const std::string& mime_type) {
  return std::find(types.begin(), types.end(), mime_type) != types.end();
}

// Races the read against the lease; the result is handed out only while the
// lease still stands, so a read finished just before a cancellation reports
// the end too.
base::Task<FormatRead> read_under_lease(base::Task<FormatRead> read, DataLease lease, const char* ended) {
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(), std::move(read));
  if (raced.index() == 0) co_return fail(Code::aborted, ended);
  auto kept = lease.keep_if_active([&] { return std::move(std::get<1>(raced)); });
  if (!kept) co_return fail(Code::aborted, ended);
  co_return std::move(*kept);
}

std::string mime_essence(const std::string& mime_type) { return mime_type.substr(0, mime_type.find(';')); }

std::string source_text(const dtv1::DataRequest& request) {
  if (const auto* c = request.clipboard()) {
    return "clipboard(selection " + std::to_string(static_cast<int>(c->selection)) + ", sequence " +
           std::to_string(c->sequence) + ")";
  }
  if (const auto* d = request.drag_id()) return "drag(" + *d + ")";
  return "none";
}

dtv1::DataResponse error_part(Status status) {
  dtv1::DataResponse part;
  part.set_error(std::move(status));
  return part;
}

// The clipboard offer's files, or why none are there.
dtv1::DataResponse clipboard_files_answer(const dtv1::DataRequest& request, const ServedOffers& offers) {
  dtv1::DataResponse part;
  const auto* clipboard = request.clipboard();
  if (!clipboard || clipboard->selection != dtv1::ClipboardSelection::Clipboard || !offers.clipboard) {
    return helpers::no_files_error();
  }
  std::lock_guard lock(offers.clipboard->mu);
  const auto& current = offers.clipboard->current;
  if (!current || current->sequence != clipboard->sequence) {
    return error_part(new_status(Code::aborted, "newer content was offered"));
  }
  if (!current->has_files) return error_part(new_status(Code::not_found, "no files were copied"));
  if (!current->files) return error_part(new_status(Code::failed_precondition, "the file references are not ready"));
  auto offer = current->files->offer_again(current->lease);
  if (!offer) return error_part(std::move(offer.error()));
  part.set_file_offer(std::move(*offer));
  return part;
}

// The answer to a request for copied files: of the clipboard offer, a file
// offer of its own for each request, made from the files prepared for the
// announcement; of a drag, the drag's one offer.
base::Task<dtv1::DataResponse> copied_files_answer(const dtv1::DataRequest& request, const ServedOffers& offers) {
  dtv1::DataResponse part;
  if (const auto* drag_id = request.drag_id()) {
    if (!offers.drag_files) co_return error_part(new_status(Code::not_found, "no such drag"));
    auto offer = co_await offers.drag_files->files_of(*drag_id);
    if (!offer) co_return error_part(std::move(offer.error()));
    part.set_file_offer(std::move(*offer));
    co_return part;
  }
  co_return clipboard_files_answer(request, offers);
}

// DataResponse's data is field 2, length-delimited.
constexpr std::uint8_t kDataKey = (2 << 3) | 2;

// The bytes of a DataResponse carrying `n` bytes of data, and of its frame.
constexpr std::size_t data_message_size(std::size_t n) { return 1 + transport::varint_size(n) + n; }
constexpr std::size_t data_frame_size(std::size_t n) {
  return transport::varint_size(data_message_size(n)) + data_message_size(n);
}
// Storage for the frames of `size` data bytes in chunks of kServedChunk.
constexpr std::size_t framed_size(std::size_t size) {
  const std::size_t whole = size / kServedChunk;
  const std::size_t rest = size % kServedChunk;
  return whole * data_frame_size(kServedChunk) + (rest > 0 ? data_frame_size(rest) : 0);
}

// The data answers of one batch, framed as send_message frames each
// DataResponse, back to back in one buffer: each chunk is read straight into
// place behind its frame's header, so no answer is copied to be encoded.
struct FramedBatch {
  struct Frame {
    base::Bytes bytes;
    std::size_t message = 0;  // the DataResponse's length
  };
  std::vector<Frame> frames;
  std::size_t data = 0;  // data bytes of all frames
};

// `size` bytes of `store` at `offset` as the frames of their chunks, in
// `storage` of framed_size(size) bytes; nothing when the store could not be
// read whole.
std::optional<FramedBatch> read_framed(const StoredFormat& store, std::uint64_t offset, std::size_t size,
                                       std::shared_ptr<std::uint8_t[]> storage) {
  FramedBatch batch;
  batch.data = size;
  batch.frames.reserve((size + kServedChunk - 1) / kServedChunk);
  std::uint8_t* at = storage.get();
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(kServedChunk, size - done);
    std::uint8_t* frame = at;
    at += transport::put_varint(at, data_message_size(n));
    *at++ = kDataKey;
    at += transport::put_varint(at, n);
    for (std::size_t got = 0; got < n;) {
      auto k = store.read_at(offset + done + got, {at + got, n - got});
      if (!k || *k == 0) return std::nullopt;
      got += *k;
    }
    at += n;
    done += n;
    batch.frames.push_back({base::Bytes::from_shared(storage, frame, static_cast<std::size_t>(at - frame)),
                            data_message_size(n)});
  }
  return batch;
}

// The storage of an answer's whole batches. The transport keeps a batch's
// frames until the session has them, so a batch is let go well after it was
// sent, often on another thread; its storage comes back here then (at most
// kServedAhead of them wait), and the next batches are read into memory used
// before. Read into fresh storage each time, the reads took a page fault for
// every 4 KiB and the whole answer ran slower than with encoding copies.
class BatchStorage {
 public:
  ~BatchStorage() {
    for (auto* b : free_) delete[] b;
  }
  static std::shared_ptr<std::uint8_t[]> take(const std::shared_ptr<BatchStorage>& pool, std::size_t size) {
    if (size != kWhole) return std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::uint8_t* b = nullptr;
    {
      std::lock_guard lock(pool->mu_);
      if (!pool->free_.empty()) {
        b = pool->free_.back();
        pool->free_.pop_back();
      }
    }
    if (b == nullptr) b = new std::uint8_t[kWhole];  // not zeroed: the read fills every byte framed
    return std::shared_ptr<std::uint8_t[]>(b, [weak = std::weak_ptr<BatchStorage>(pool)](std::uint8_t* released) {
      if (auto p = weak.lock(); p && p->give_back(released)) return;
      delete[] released;
    });
  }

 private:
  static constexpr std::size_t kWhole = framed_size(kServedBatch);
  bool give_back(std::uint8_t* b) {
    std::lock_guard lock(mu_);
    if (free_.size() >= kServedAhead) return false;
    free_.push_back(b);
    return true;
  }

  std::mutex mu_;
  std::vector<std::uint8_t*> free_;
};

// A batch read ahead on the blocking pool, filled in by its job.
struct BatchRead {
  std::mutex mu;
  bool done = false;
  std::optional<FramedBatch> batch;  // nothing when the read failed

  // Nothing while the job runs; else what it read.
  std::optional<std::optional<FramedBatch>> take() {
    std::lock_guard lock(mu);
    if (!done) return std::nullopt;
    return std::move(batch);
  }
};

}  // namespace

base::Task<FormatRead> read_offered_format(const std::vector<std::string>& mime_types,
                                           std::shared_ptr<DataSource> source, std::string mime_type) {
  auto guard = begin_data_operation();
  if (!guard) co_return base::make_unexpected(std::move(guard.error()));
  if (!offers(mime_types, mime_type)) co_return fail(Code::not_found, "format not offered");
  co_return co_await source->read(std::move(mime_type));
}

base::Task<FormatRead> read_requested_format(const dtv1::DataRequest& request, std::string mime_type,
                                             const ServedOffers& offers_) {
  if (const auto* clipboard = request.clipboard(); clipboard && offers_.clipboard) {
    std::shared_ptr<DataSource> source;
    std::optional<DataLease> lease;
    {
      std::lock_guard lock(offers_.clipboard->mu);
      const auto& current = offers_.clipboard->current;
      if (!current || current->sequence != clipboard->sequence) co_return fail(Code::aborted, "newer content was offered");
      // Announced beside the file offer, never served as a format.
      if (current->has_files && mime_essence(mime_type) == "text/uri-list") {
        co_return fail(Code::failed_precondition, "files are read through their file transfer offer");
      }
      if (!offers(current->mime_types, mime_type)) co_return fail(Code::not_found, "format not offered");
      source = current->source;
      lease = current->lease;
    }
    // The local clipboard's sources enter the registry in their own reads.
    co_return co_await read_under_lease(source->read(std::move(mime_type)), *lease, "the offer ended");
  }
  if (const auto* drag_id = request.drag_id(); drag_id && offers_.drags) {
    std::optional<LocalDrag> drag;
    {
      std::lock_guard lock(offers_.drags->mu);
      auto it = offers_.drags->drags.find(*drag_id);
      if (it == offers_.drags->drags.end()) co_return fail(Code::not_found, "no such drag");
      drag = it->second;
    }
    co_return co_await read_under_lease(read_offered_format(drag->mime_types, drag->source, std::move(mime_type)),
                                        drag->lease, "the drag ended");
  }
  co_return fail(Code::not_found, "nothing offered to read");
}

base::Task<void> send_format_answer(transport::Channel& channel, FormatRead outcome) {
  // Shared with each blocking read, which may outlive an abandoned answer.
  std::shared_ptr<DataOperationGuard> streaming;
  if (outcome) {
    auto guard = begin_data_operation();
    if (guard) {
      streaming = std::make_shared<DataOperationGuard>(std::move(*guard));
    } else {
      outcome = base::make_unexpected(std::move(guard.error()));
    }
  }
  if (!outcome) {
    base::log::debug(kLog, "a read of the session failed", {{"code", outcome.error().code}});
    (void)co_await transport::send_message(channel.sender(), error_part(std::move(outcome.error())));
    channel.close(transport::ErrorCode::NoError);
    co_return;
  }
  const auto store = std::move(*outcome);
  dtv1::DataResponse length;
  length.set_length(store->length());
  if (!co_await transport::send_message(channel.sender(), length)) co_return;
  base::BlockingPool& pool = base::blocking_pool_of(co_await base::asio::this_coro::executor);
  // A batch is read in one job on the blocking pool into storage allocated
  // here, while the batches before it are sent: one round trip to the pool
  // per batch, none between two sends. The job wakes this task itself, and a
  // batch read by the time it is sent costs no wait at all.
  base::Notifier read_done;
  const auto storage_pool = std::make_shared<BatchStorage>();
  std::deque<std::shared_ptr<BatchRead>> reading;
  std::uint64_t read_to = 0;  // where the next job ahead starts
  auto read_ahead = [&] {
    for (; reading.size() < kServedAhead && read_to < store->length();) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kServedBatch, store->length() - read_to));
      auto read = std::make_shared<BatchRead>();
      auto storage = BatchStorage::take(storage_pool, framed_size(size));
      pool.submit([store, read, storage = std::move(storage), offset = read_to, size, read_done, streaming]() mutable {
        auto batch = read_framed(*store, offset, size, std::move(storage));
        {
          std::lock_guard lock(read->mu);
          read->done = true;
          read->batch = std::move(batch);
        }
        read_done.notify_all();
      });
      reading.push_back(std::move(read));
      read_to += size;
    }
  };
  read_ahead();
  for (std::uint64_t offset = 0;;) {
    if (offset >= store->length()) {
      dtv1::DataResponse end;
      end.set_end().sha256 = base::Bytes::copy_from(store->sha256());
      (void)co_await transport::send_message(channel.sender(), end);
      channel.close(transport::ErrorCode::NoError);
      co_return;
    }
    std::optional<FramedBatch> batch;
    for (;;) {
      auto woken = read_done.register_waiter();
      if (auto done = reading.front()->take()) {
        batch = std::move(*done);
        break;
      }
      // The session may close the channel while the batch is read: then
      // nothing more is sent, and the jobs ahead end on their own.
      auto won = co_await base::race(base::RaceStart::in_order, channel.sender().wait_ended(),
                                     [](base::Notifier::Registration r) -> base::Task<void> { co_await r.wait(); }(
                                         std::move(woken)));
      if (won.index() == 0) co_return;
    }
    reading.pop_front();
    if (!batch) {
      (void)co_await transport::send_message(channel.sender(), helpers::format_unreadable_error());
      channel.close(transport::ErrorCode::NoError);
      co_return;
    }
    offset += batch->data;
    read_ahead();
    // Each frame as send_message writes its DataResponse, checked against
    // the largest message the channel carries now.
    for (const auto& frame : batch->frames) {
      auto max = channel.sender().max_message_size();
      if (!max || frame.message > *max) co_return;
      if (!co_await channel.sender().write_frame(frame.bytes)) co_return;
    }
  }
}

base::Task<void> serve_data_request(transport::IncomingChannel incoming, ServedOffers offers_) {
  auto accepted = incoming.accept();
  if (!accepted) co_return;
  transport::Channel channel = std::move(*accepted);
  auto first = co_await transport::receive_decoded<dtv1::DataRequest>(channel.receiver());
  if (!first || !*first) co_return;
  const dtv1::DataRequest request = std::move(**first);

  auto admitted = begin_data_operation();
  if (!admitted) {
    co_await send_format_answer(channel, base::make_unexpected(std::move(admitted.error())));
    co_return;
  }
  if (!co_await transport::send_message(channel.sender(), helpers::pending_part())) co_return;

  auto wanted = helpers::requested_read(request);
  if (!wanted) {
    co_await send_format_answer(channel, fail(Code::invalid_argument, "only formats are read here"));
    co_return;
  }
  if (std::holds_alternative<helpers::ReadFiles>(*wanted)) {
    // The session may close the channel while a drag's offer is prepared.
    auto answer = co_await base::race(base::RaceStart::in_order, channel.sender().wait_ended(),
                                      copied_files_answer(request, offers_));
    if (answer.index() == 0) co_return;
    (void)co_await transport::send_message(channel.sender(), std::get<1>(answer));
    channel.close(transport::ErrorCode::NoError);
    co_return;
  }
  std::string mime_type = std::get<helpers::ReadFormat>(*wanted).mime_type;
  base::log::debug(kLog, "the session reads data",
                   {{"source", source_text(request)}, {"mime_type", mime_essence(mime_type)}});
  auto read = co_await base::race(base::RaceStart::in_order, channel.sender().wait_ended(),
                                  read_requested_format(request, std::move(mime_type), offers_));
  if (read.index() == 0) co_return;
  co_await send_format_answer(channel, std::move(std::get<1>(read)));
}

}  // namespace desktop::session::data
