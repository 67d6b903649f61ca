#include "desktop/session/data/fetch/format_fetch.h"

#include <optional>
#include <utility>

#include "base/blocking.h"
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

base::Task<LoopEnd> answer_loop(transport::ChannelReceiver& rx, FormatWriter writer, std::uint64_t declared) {
  const FormatAnswerCheck check(declared);
  for (;;) {
    auto answer = co_await receive_answer(rx);
    if (!answer) co_return LoopEnd{base::make_unexpected(std::move(answer.error()))};
    auto step = check.next(*answer, writer.written());
    if (auto* failed = std::get_if<Status>(&step)) co_return LoopEnd{base::make_unexpected(std::move(*failed))};
    if (auto* write = std::get_if<FormatAnswerCheck::Write>(&step)) {
      auto wrote = co_await base::spawn_blocking([&] { return writer.write_all(write->piece->span()); });
      if (!wrote) co_return LoopEnd{not_stored(), false};
      rx.release_next_received_credit();
      continue;
    }
    const auto& finish = std::get<FormatAnswerCheck::Finish>(step);
    Stored store = std::move(writer).finish();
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
