/*
 * Reads the answers of a format data channel and judges them. A received frame is decoded into an
 * answer or a failure status, with or without a deadline, and FormatAnswerCheck then turns each
 * answer into the next step for the store. The check keeps no running count: the caller passes in
 * the bytes written so far, and compares the digest once the end has come.
 */
#include "desktop/session/data/channel/format_channel.h"

#include <algorithm>

#include "base/clock.h"
#include "base/race.h"

namespace desktop::session::data {

namespace {

base::unexpected<Status> connection_ended() { return base::make_unexpected(new_status(Code::unavailable, "the connection ended")); }

// A received frame as an answer; the channel's end as its failure.
base::Result<dtv1::DataResponse, Status> answer_of(const virtualdesktop::transport::Received& received) {
  // Both layers are tested before the frame is touched, and either one being empty is reported as
  // the end of the connection.
  if (!received || !*received) return connection_ended();
  return decode_answer(**received);
}

}  // namespace

base::Result<dtv1::DataResponse, Status> decode_answer(const base::Bytes& frame) {
  auto decoded = dtv1::DataResponse::decode(frame);
  if (!decoded) return base::make_unexpected(new_status(Code::data_loss, "malformed format message"));
  // A frame can decode well and still carry no part this side knows, so that is checked apart from
  // malformed bytes.
  if (decoded->part_case() == dtv1::DataResponse::PartCase::kNotSet) {
    return base::make_unexpected(new_status(Code::data_loss, "the data came in an unknown form"));
  }
  return std::move(*decoded);
}

FormatAnswerCheck::Step FormatAnswerCheck::next(const dtv1::DataResponse& answer, std::uint64_t written) const {
  switch (answer.part_case()) {
    case dtv1::DataResponse::PartCase::kData: {
      const base::Bytes& chunk = *answer.data();
      // The subtraction is unsigned, so a count past the declared length must give 0 and not wrap
      // to a huge room. With 10 declared and 8 written there is room for 2, and a chunk of 3
      // fails.
      const std::uint64_t room = written < declared_ ? declared_ - written : 0;
      if (chunk.size() > kMaxChunk || chunk.size() > room) {
        return new_status(Code::data_loss, "the format exceeds its declared length");
      }
      // Points into `answer`, as the digest of Finish does, so the answer must outlive the step.
      return Write{&chunk};
    }
    case dtv1::DataResponse::PartCase::kEnd:
      // A short format is not refused here; the mismatch travels in the step and makes
      // digest_matches false.
      return Finish{written == declared_, &answer.end()->sha256};
    case dtv1::DataResponse::PartCase::kError:
      return *answer.error();
    // A "pending" answer ends up here too, since it has no place once the data has begun.
    default:
      return new_status(Code::data_loss, "the data came in an unknown form");
  }
}

bool FormatAnswerCheck::digest_matches(const Finish& finish, std::span<const std::uint8_t, 32> stored) {
  // The size is compared first because std::equal reads 32 bytes of the digest, and a shorter one
  // would be read past its end.
  return finish.length_matches && finish.digest->size() == stored.size() &&
         std::equal(stored.begin(), stored.end(), finish.digest->begin());
}

base::Task<base::Result<dtv1::DataResponse, Status>> read_answer(virtualdesktop::transport::ChannelReceiver& rx) {
  co_return answer_of(co_await rx.receive_queued_message());
}

std::optional<base::Result<dtv1::DataResponse, Status>> try_read_answer(
    virtualdesktop::transport::ChannelReceiver& rx) {
  auto received = rx.try_receive_queued_message();
  if (!received) return std::nullopt;
  return answer_of(*received);
}

base::Task<base::Result<void, Status>> answer_ready(virtualdesktop::transport::ChannelReceiver& rx,
                                                   base::Clock::duration limit) {
  // Waiting for readiness rather than receiving in the race keeps an answer
  // that arrives together with the deadline: it is looked at first.
  auto ready = co_await base::race(base::RaceStart::in_order, rx.ready(), base::sleep(limit));
  // Index 1 is the sleep, the second entrant of the race.
  if (ready.index() == 1) {
    co_return base::make_unexpected(new_status(Code::deadline_exceeded, "the data source stopped sending"));
  }
  co_return base::Result<void, Status>{};
}

base::Task<base::Result<dtv1::DataResponse, Status>> receive_answer(virtualdesktop::transport::ChannelReceiver& rx,
                                                                    base::Clock::duration limit) {
  if (auto ready = co_await answer_ready(rx, limit); !ready) co_return base::make_unexpected(std::move(ready.error()));
  co_return co_await read_answer(rx);
}

base::Task<base::Result<dtv1::DataResponse, Status>> receive_first_answer(
    virtualdesktop::transport::ChannelReceiver& rx) {
  auto first = co_await receive_answer(rx);
  if (!first) co_return first;
  if (const bool* pending = first->pending(); pending && *pending) {
    // The caller never sees this answer and could not release its credit, so it is done here. For
    // the answer that is returned, the credit stays with the caller.
    rx.release_next_received_credit();
    // Only one "pending" is taken; a second one is returned like any other answer.
    co_return co_await receive_answer(rx, kPendingAnswerWait);
  }
  co_return first;
}

}  // namespace desktop::session::data
