#include "desktop/session/data/serve/serve_data.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "norla/proto/datatransfer/data_helpers.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {

namespace transport = virtualdesktop::transport;
namespace helpers = ::norla::proto::datatransfer;

namespace {

constexpr std::string_view kLog = "desktop_session::data";
// What one job of a served answer reads, and how many such jobs run ahead
// of the batch being sent: at most kServedAhead + 1 batches are in memory.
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

// The answer to a request for copied files: of the clipboard offer, a file
// offer of its own for each request, made from the files prepared for the
// announcement; of a drag, the offer its files were offered with.
dtv1::DataResponse copied_files_answer(const dtv1::DataRequest& request, const ServedOffers& offers) {
  dtv1::DataResponse part;
  if (const auto* drag_id = request.drag_id(); drag_id && offers.drags) {
    std::lock_guard lock(offers.drags->mu);
    auto it = offers.drags->drags.find(*drag_id);
    if (it == offers.drags->drags.end()) return error_part(new_status(Code::not_found, "no such drag"));
    if (!it->second.file_offer) return helpers::no_files_error();
    if (!it->second.lease.is_active()) return error_part(new_status(Code::cancelled, "the drag ended"));
    part.set_file_offer(*it->second.file_offer);
    return part;
  }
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
  const auto ex = co_await base::asio::this_coro::executor;
  // A batch of chunks is read in one job on the blocking pool into storage
  // allocated here, while the batches before it are sent: one round trip to
  // the pool per batch, none between two sends.
  struct Batch {
    std::shared_ptr<std::uint8_t[]> storage;
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };
  auto read_batch = [&](std::uint64_t offset) {
    Batch batch;
    batch.offset = offset;
    batch.size = static_cast<std::size_t>(std::min<std::uint64_t>(kServedBatch, store->length() - offset));
    batch.storage = std::make_shared_for_overwrite<std::uint8_t[]>(batch.size);
    return base::spawn(ex, base::spawn_blocking([store, batch, streaming]() -> std::optional<Batch> {
      for (std::size_t got = 0; got < batch.size;) {
        auto k = store->read_at(batch.offset + got, {batch.storage.get() + got, batch.size - got});
        if (!k || *k == 0) return std::nullopt;
        got += *k;
      }
      return batch;
    }));
  };
  std::deque<base::JoinHandle<std::optional<Batch>>> reading;
  std::uint64_t read_to = 0;  // where the next job ahead starts
  auto read_ahead = [&] {
    for (; reading.size() < kServedAhead && read_to < store->length();
         read_to += std::min<std::uint64_t>(kServedBatch, store->length() - read_to)) {
      reading.push_back(read_batch(read_to));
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
    // The session may close the channel while the batch is read: then
    // nothing more is sent, and the jobs ahead end on their own.
    auto read = co_await base::race(base::RaceStart::in_order, channel.sender().wait_ended(), reading.front().join());
    reading.pop_front();
    if (read.index() == 0) co_return;
    auto& joined = std::get<1>(read);
    if (!joined || !*joined) {
      (void)co_await transport::send_message(channel.sender(), helpers::format_unreadable_error());
      channel.close(transport::ErrorCode::NoError);
      co_return;
    }
    const Batch batch = std::move(**joined);
    offset += batch.size;
    read_ahead();
    for (std::size_t at = 0; at < batch.size; at += kServedChunk) {
      dtv1::DataResponse data;
      data.set_data(base::Bytes::from_shared(batch.storage, batch.storage.get() + at,
                                             std::min(kServedChunk, batch.size - at)));
      if (!co_await transport::send_message(channel.sender(), data)) co_return;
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
    (void)co_await transport::send_message(channel.sender(), copied_files_answer(request, offers_));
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
