#pragma once

// Test support: one frame from a channel one connection opens to the other
// connection, which accepts it.

#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer::testing {

// Opens a channel of `type` on `from` and writes `frame` on it; accepts the
// first channel offered on `to`'s events and returns its first message.
// Nothing when a step fails or the events end.
base::Task<std::optional<base::Bytes>> carry_frame(std::shared_ptr<transport::Connection> from,
                                                   base::Receiver<transport::ConnectionEvent>& to, std::string type,
                                                   base::Bytes frame);

}  // namespace virtualdesktop::peer::testing
