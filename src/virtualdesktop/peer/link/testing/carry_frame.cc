/*
 * Moves one frame over a new channel between two transport connections and gives back what the
 * receiving side read.
 */
#include "virtualdesktop/peer/link/testing/carry_frame.h"

#include <variant>

namespace virtualdesktop::peer::testing {

base::Task<std::optional<base::Bytes>> carry_frame(std::shared_ptr<transport::Connection> from,
                                                   base::Receiver<transport::ConnectionEvent>& to, std::string type,
                                                   base::Bytes frame) {
  auto channel = from->open_channel(type);
  if (!channel) co_return std::nullopt;
  if (!co_await channel->write_frame(std::move(frame))) co_return std::nullopt;
  for (;;) {
    // Events of other kinds are taken off the queue and dropped here, so a caller can't read them
    // afterwards. The wait has no time limit of its own.
    auto event = co_await to.recv();
    if (!event) co_return std::nullopt;
    if (auto* in = std::get_if<transport::IncomingChannel>(&*event)) {
      auto accepted = in->accept();
      if (!accepted) co_return std::nullopt;
      auto message = co_await accepted->receive_message();
      if (!message || !*message) co_return std::nullopt;
      co_return **message;
    }
  }
}

}  // namespace virtualdesktop::peer::testing
