#pragma once

// The requesting side of a format data channel: one DataRequest per channel,
// then DataResponse answers until the exchange is over. The readers give an
// answer as it came (an Error part included) or the reader's own failure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::data {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

inline constexpr const char* kDataChannelType = "marquen.norla.virtualdesktop.datatransfer.v1.data";

// How long each answer may take.
inline constexpr std::chrono::seconds kAnswerWait{30};
// How long a source that answered "pending" may take for its real first
// answer. Without a bound a session that says pending and then nothing would
// freeze the local program that pastes.
inline constexpr std::chrono::seconds kPendingAnswerWait{120};

// One received frame as an answer: {15, "malformed format message"} when it
// is not a DataResponse, {15, "the data came in an unknown form"} without a
// known part.
base::Result<dtv1::DataResponse, Status> decode_answer(const base::Bytes& frame);

// The rules for the answers after a format's declared length: what each
// answer asks of the store, or why the exchange fails.
class FormatAnswerCheck {
 public:
  // The largest data answer a source may send.
  static constexpr std::size_t kMaxChunk = 256 * 1024;

  explicit FormatAnswerCheck(std::uint64_t declared) : declared_(declared) {}

  struct Write {
    const base::Bytes* chunk;
  };
  struct Finish {
    bool length_matches;
    const base::Bytes* digest;
  };
  using Step = std::variant<Write, Finish, Status>;
  // `written`: the bytes stored so far. A Status ends the exchange with it.
  Step next(const dtv1::DataResponse& answer, std::uint64_t written) const;
  // Whether a finished store matches the end's digest.
  static bool digest_matches(const Finish& finish, std::span<const std::uint8_t, 32> stored);

 private:
  std::uint64_t declared_;
};

// The next answer, with no deadline; {14, "the connection ended"} when the
// channel ends first. The answer's credit stays owed until the caller
// releases it (release_next_received_credit).
base::Task<base::Result<dtv1::DataResponse, Status>> read_answer(virtualdesktop::transport::ChannelReceiver& rx);
// The next answer if one is queued, as read_answer gives it; nothing when
// none is.
std::optional<base::Result<dtv1::DataResponse, Status>> try_read_answer(virtualdesktop::transport::ChannelReceiver& rx);
// Waits until a read would not wait, at most `limit`: {4, "the data source
// stopped sending"} after it. Takes nothing.
base::Task<base::Result<void, Status>> answer_ready(virtualdesktop::transport::ChannelReceiver& rx,
                                                   base::Clock::duration limit = kAnswerWait);
// read_answer within `limit`, the same failure after it.
base::Task<base::Result<dtv1::DataResponse, Status>> receive_answer(virtualdesktop::transport::ChannelReceiver& rx,
                                                                    base::Clock::duration limit = kAnswerWait);
// The first answer of an exchange: one "pending" true ahead of it is taken
// (its credit released at once) and the real answer then has
// kPendingAnswerWait.
base::Task<base::Result<dtv1::DataResponse, Status>> receive_first_answer(
    virtualdesktop::transport::ChannelReceiver& rx);

}  // namespace desktop::session::data
