#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "virtualdesktop/peer/greeting_error.h"

// Readers and the one rewrite of session description texts that the peer
// link needs. Lines end at a line feed; a carriage return right before it
// belongs to the line ending.
namespace virtualdesktop::peer {

using DtlsFingerprint = std::array<std::uint8_t, 32>;

// The SHA-256 DTLS fingerprint of a description, which must carry exactly
// one "a=fingerprint:sha-256 ..." line.
base::Result<DtlsFingerprint, GreetingError> sdp_fingerprint(std::string_view sdp);

// The value of the first "a=mid:" line, or "0" when there is none.
std::string sdp_media_id(std::string_view sdp);

// The first "a=max-message-size:" value; nothing when absent or unreadable.
std::optional<std::uint64_t> sdp_max_message_size(std::string_view sdp);

// The description with every "a=max-message-size:" line set to `size`, or
// with such a line added after each "a=sctp-port:" line when it has none.
std::string sdp_with_max_message_size(std::string_view sdp, std::uint64_t size);

}  // namespace virtualdesktop::peer
