#pragma once

#include <string>

// What the other end of a peer connection signalled, on its way to the
// native peer connection.
namespace virtualdesktop::peer {

struct RemoteDescription {
  std::string sdp;
  bool is_offer = false;
};

struct RemoteCandidate {
  std::string candidate;
  std::string media_id;  // empty when none
};

}  // namespace virtualdesktop::peer
