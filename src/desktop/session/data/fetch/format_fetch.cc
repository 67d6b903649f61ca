#include "desktop/session/data/fetch/format_fetch.h"

#include <optional>
#include <utility>

#include "base/blocking.h"
#include "base/task.h"
#include "desktop/session/data/channel/format_channel.h"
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

// One piece written and hashed on the blocking pool. The writer is shared:
// a fetch dropped mid-write ends before the write does.
base::Task<bool> store_piece(std::shared_ptr<FormatWriter> writer, base::Bytes piece) {
  co_return (co_await base::spawn_blocking([&] { return writer->write_all(piece.span()); })).has_value();
}

// Each piece is stored while the next one arrives: at most one write is in
// flight, and a piece's credit goes back once it is stored, oldest first, so
// the peer never has more unstored bytes outstanding than its window.
base::Task<LoopEnd> answer_loop(transport::ChannelReceiver& rx, FormatWriter unshared, std::uint64_t declared) {
  const FormatAnswerCheck check(declared);
  auto writer = std::make_shared<FormatWriter>(std::move(unshared));
  auto ex = co_await base::asio::this_coro::executor;
  std::uint64_t accepted = 0;  // bytes of the pieces taken so far, stored or in flight
  base::JoinHandle<bool> storing;
  // Waits for the write in flight; false when it failed.
  auto settle = [&]() -> base::Task<bool> {
    if (!storing) co_return true;
    auto stored = co_await storing.join();
    storing = {};
    if (!stored || !*stored) co_return false;
    rx.release_next_received_credit();
    co_return true;
  };
  for (;;) {
    auto answer = co_await receive_answer(rx);
    if (!answer) {
      const bool stored = co_await settle();
      co_return LoopEnd{base::make_unexpected(std::move(answer.error())), stored};
    }
    auto step = check.next(*answer, accepted);
    if (auto* failed = std::get_if<Status>(&step)) {
      const bool stored = co_await settle();
      co_return LoopEnd{base::make_unexpected(std::move(*failed)), stored};
    }
    if (auto* write = std::get_if<FormatAnswerCheck::Write>(&step)) {
      base::Bytes piece = *write->piece;
      if (!co_await settle()) co_return LoopEnd{not_stored(), false};
      accepted += piece.size();
      storing = base::spawn(ex, store_piece(writer, std::move(piece)));
      continue;
    }
    if (!co_await settle()) co_return LoopEnd{not_stored(), false};
    const auto& finish = std::get<FormatAnswerCheck::Finish>(step);
    Stored store = std::move(*writer).finish();
    rx.release_next_received_credit();
    if (FormatAnswerCheck::digest_matches(finish, store->sha256())) co_return LoopEnd{std::move(store)};
    co_return LoopEnd{fail(Code::data_loss, "the data does not match its digest")};
  }
}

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

  auto end = co_await answer_loop(rx, std::move(*writer), *declared);
  if (end.close_channel) channel->close(transport::ErrorCode::NoError);
  co_return std::move(end.result);
}

}  // namespace desktop::session::data
