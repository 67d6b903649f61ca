#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace crypto {

// The bytes every signature of the service, the participant and the agent
// covers: the scope (the full name of the message type signed), one zero
// byte, then the message. The scope keeps a signature over one kind of
// statement from being replayed as another.
base::Bytes scoped_signing_message(std::string_view scope, std::span<const std::uint8_t> message);

}  // namespace crypto
