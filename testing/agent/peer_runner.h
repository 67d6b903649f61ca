#pragma once

// Runs one greeted peer connection over our native layer: hands its signals
// to the owner, greets the peer on the binding lane, and once the greeting is
// complete installs the peer connection as a path of the transport
// connection and passes every later packet to it. Both stand-in ends use it;
// they differ in role, epoch source and the faults they inject.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/oneshot.h"
#include "base/queue.h"
#include "virtualdesktop/peer/link/greeting.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

namespace tv1 = ::marquen::norla::transport::v1;
using virtualdesktop::peer::Attestation;
using virtualdesktop::peer::DtlsFingerprint;
using virtualdesktop::peer::GreetingError;
using virtualdesktop::peer::GreetingState;
using virtualdesktop::peer::Hellos;
using virtualdesktop::peer::NativePeerConnection;
using virtualdesktop::peer::PeerConnectionEvent;
using virtualdesktop::peer::VerifiedPeerAuthorization;

// How a peer connection ended.
struct PeerEnd {
  enum class Kind : std::uint8_t {
    greeting_failed,  // our check of the peer's greeting, or a protocol fault of the peer
    peer_closed,      // the peer sent a Close
    failed,           // the native layer reported a failure
    ended,            // the event queue ended
  };
  Kind kind = Kind::ended;
  std::optional<GreetingError> error;  // greeting_failed
  std::string reason;                  // failed: its reason; peer_closed: the Close's message
  bool greeted = false;
};

struct PeerHooks {
  // Local description, candidates and the end of gathering, in order.
  std::function<void(const PeerConnectionEvent&)> on_signal;
  // Signs this end's attestation of its local fingerprint.
  std::function<base::Result<Attestation, GreetingError>(const DtlsFingerprint&)> attest;
  // Sees the Hellos before they leave (the agent stand-in's faults).
  std::function<Hellos(Hellos)> shape_hellos;
  // Once, when the greeting completed and the path of this epoch was
  // installed.
  std::function<void(std::uint64_t epoch)> on_greeted;
};

// Packets that arrive off the binding lane before the greeting completes.
inline constexpr std::size_t kMaxEarlyPackets = 64;

// The close status sent to a peer whose greeting we refused.
inline constexpr std::int32_t kGreetingRefusedCode = 16;  // UNAUTHENTICATED

// The peer's fingerprint as its description names it.
struct RemoteFingerprint {
  DtlsFingerprint fingerprint{};
};
// What the owner feeds the runner besides the native events.
using PeerInput = std::variant<VerifiedPeerAuthorization, RemoteFingerprint>;

struct PeerLink {
  NativePeerConnection native;
  base::Receiver<PeerConnectionEvent> events;
  base::Receiver<PeerInput> inputs;
  GreetingState greeting;
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
};

// Runs until the peer connection ends; closes it then.
base::Task<PeerEnd> run_peer_link(PeerLink link, PeerHooks hooks);

}  // namespace norla::testing::agent
