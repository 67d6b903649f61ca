// The readers of a remote session description (its DTLS fingerprint, its
// max-message-size, its media id and ICE user fragment) on arbitrary text,
// checked against the one writer: rewriting the size is read back as the
// size written, leaves every other reading as it was, and is idempotent; a
// fingerprint that reads is written back as a line that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/shared_port/candidates.h"

using namespace virtualdesktop;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::size_t kMaxSdp = 65536;  // what sdp_fingerprint takes

bool has_line_starting(std::string_view sdp, std::string_view prefix) {
  for (std::size_t at = 0; at <= sdp.size();) {
    std::size_t lf = sdp.find('\n', at);
    if (sdp.substr(at).starts_with(prefix)) return true;
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const auto fingerprint = peer::sdp_fingerprint(sdp);
  const auto max_size = peer::sdp_max_message_size(sdp);
  const auto mid = peer::sdp_media_id(sdp);
  const auto ufrag = shared_port::sdp_ice_ufrag(sdp);
  if (!fingerprint) require(!fingerprint.error().text.empty());

  const std::uint64_t n = 16'384 + size;
  const std::string rewritten = peer::sdp_with_max_message_size(sdp, n);
  if (has_line_starting(sdp, "a=max-message-size:") || has_line_starting(sdp, "a=sctp-port:")) {
    require(peer::sdp_max_message_size(rewritten) == n);
  } else {
    require(rewritten == sdp);
    require(peer::sdp_max_message_size(rewritten) == max_size);
  }
  require(peer::sdp_with_max_message_size(rewritten, n) == rewritten);
  require(shared_port::sdp_ice_ufrag(rewritten) == ufrag);
  require(peer::sdp_media_id(rewritten) == mid);
  // A NUL byte refuses the whole description; the rewrite may drop the line
  // that held it.
  if (rewritten.size() <= kMaxSdp && sdp.find('\0') == std::string_view::npos) {
    const auto again = peer::sdp_fingerprint(rewritten);
    require(again.has_value() == fingerprint.has_value());
    if (again) require(*again == *fingerprint);
  }

  if (fingerprint) {
    std::string line = "a=fingerprint:sha-256 ";
    char hex[4];
    for (std::size_t i = 0; i < fingerprint->size(); ++i) {
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", (*fingerprint)[i]);
      line += hex;
    }
    const auto back = peer::sdp_fingerprint("v=0\r\n" + line + "\r\n");
    require(back && *back == *fingerprint);
  }
  return 0;
}
