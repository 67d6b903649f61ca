#pragma once

// Typed messages on a channel: one protobuf message per frame. The channel's
// type decides which message type each direction carries; the frame itself
// carries no type.

#include <optional>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/framing.h"

namespace virtualdesktop::transport {

namespace detail {
inline base::Task<base::Result<void, ChannelError>> failed_send(ChannelError error) {
  co_return base::make_unexpected(std::move(error));
}
}  // namespace detail

// Encodes `message` at once (later changes to it, or its end, do not affect
// the frame) and gives the write of its frame. A message larger than the
// channel carries fails with "message too big" and nothing is written.
template <typename M>
base::Task<base::Result<void, ChannelError>> send_message(const ChannelSender& channel, const M& message) {
  auto max = channel.max_message_size();
  if (!max) return detail::failed_send(std::move(max.error()));
  auto frame = encode_frame(message, *max);
  if (!frame) return detail::failed_send(ChannelError::message_too_big());
  return channel.write_frame(std::move(*frame));
}

// A received frame decoded as M; a frame that is not an M is "malformed
// message: failed to decode Protobuf message: ..." and is consumed.
template <typename M>
base::Result<std::optional<M>, ChannelError> decode_received(Received received) {
  using R = base::Result<std::optional<M>, ChannelError>;
  if (!received) return R(base::make_unexpected(std::move(received.error())));
  if (!*received) return R(std::optional<M>());
  auto decoded = M::decode(**received);
  if (!decoded) return R(base::make_unexpected(ChannelError::malformed(decoded.error().text())));
  return R(std::optional<M>(std::move(*decoded)));
}

// The next message of the channel as M, or nothing at the channel's end.
template <typename M>
base::Task<base::Result<std::optional<M>, ChannelError>> receive_decoded(ChannelReceiver& channel) {
  co_return decode_received<M>(co_await channel.receive_message());
}

}  // namespace virtualdesktop::transport
