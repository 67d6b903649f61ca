#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "virtualdesktop/peer/remote_signal.h"

// The input of one native peer connection's task: what the handle asks for
// and what the stack's callbacks report. Everything the stack owns stays on
// the stack's signaling thread; commands only carry copies and ids.
namespace virtualdesktop::peer {

struct NativeCommand {
  using RemoteDescription = peer::RemoteDescription;
  using RemoteCandidate = peer::RemoteCandidate;
  // A gathered candidate as the stack wrote it; nothing when it could not.
  struct LocalCandidate {
    std::optional<std::string> candidate;
    std::string media_id;
    bool relay = false;  // a relayed (TURN) candidate
  };
  struct GatheringComplete {};
  // A data channel the peer opened, parked on the signaling side under `id`.
  struct DataChannel {
    std::uint64_t id = 0;
  };
  struct Failed {
    std::string reason;
  };
  struct Shutdown {};
  // A candidate on the shared UDP port, and the end of those.
  struct SharedPortCandidate {
    std::string candidate;
  };
  struct SharedPortCandidatesDone {};

  using Kind = std::variant<RemoteDescription, RemoteCandidate, LocalCandidate, GatheringComplete,
                            DataChannel, Failed, Shutdown, SharedPortCandidate,
                            SharedPortCandidatesDone>;
  Kind kind;
};

}  // namespace virtualdesktop::peer
