#pragma once

// Test support: two native peer connections of one process joined as the
// service would join them, by handing each one's description and candidates
// to the other.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/task.h"
#include "virtualdesktop/peer/native_peer_connection.h"

namespace virtualdesktop::peer::testing {

using SdpRewrite = std::function<std::string(std::string)>;

// What one side's relay saw of the signals it passed on.
struct SignalRecord {
  std::mutex mu;
  std::string local_sdp;
  std::vector<std::string> candidates;
  bool candidates_complete = false;
  bool candidate_after_complete = false;
};

struct PairEnd {
  NativePeerConnection connection;
  // Every event of the native peer connection, in order, after the relay
  // passed its signal on.
  base::Receiver<PeerConnectionEvent> events;
  std::shared_ptr<SignalRecord> signals;
};

struct ConnectedPair {
  PairEnd offerer;
  PairEnd answerer;
  std::vector<base::JoinHandle<void>> relays;
};

using SignalHandler = std::function<void(const PeerConnectionEvent&)>;

struct RelayedEvents {
  base::Receiver<PeerConnectionEvent> events;
  std::shared_ptr<SignalRecord> signals;
  base::JoinHandle<void> relay;
};

// Hands each local description and candidate of `events` to `on_signal`,
// records them, and passes every event on to the returned queue.
RelayedEvents relay_signals(const base::Executor& executor,
                            base::Receiver<PeerConnectionEvent> events, SignalHandler on_signal);

struct PairOptions {
  RtcConfiguration config;
  SdpRewrite rewrite_offer;   // what the answerer is given
  SdpRewrite rewrite_answer;  // what the offerer is given
};

base::Result<ConnectedPair, NativeError> connect_pair(const base::Executor& executor,
                                                      const NativePeerConnector& connector,
                                                      PairOptions options = {});
// The offerer made by `offering`, the answerer by `answering`.
base::Result<ConnectedPair, NativeError> connect_pair(const base::Executor& executor,
                                                      const NativePeerConnector& offering,
                                                      const NativePeerConnector& answering,
                                                      PairOptions options = {});

using EventTest = std::function<bool(const PeerConnectionEvent&)>;

// The next event that passes `test`, skipping the others; nothing when the
// queue ends or `limit` passes first.
base::Task<std::optional<PeerConnectionEvent>> next_event(base::Receiver<PeerConnectionEvent>& events,
                                                          EventTest test,
                                                          std::chrono::milliseconds limit);

// Waits until all 14 lanes reported open; false on a failure, the end or the limit.
base::Task<bool> all_lanes_open(base::Receiver<PeerConnectionEvent>& events,
                                std::chrono::milliseconds limit);

// Whether the queue ends (every event taken) within `limit`.
base::Task<bool> ends_within(base::Receiver<PeerConnectionEvent>& events,
                             std::chrono::milliseconds limit);

template <typename T>
bool is(const PeerConnectionEvent& e) {
  return std::holds_alternative<T>(e.kind);
}

// Replaces the first group of the "a=fingerprint:" line, so that the
// description names a certificate its sender does not have.
std::string with_wrong_fingerprint(std::string sdp);

base::Bytes pattern_bytes(std::size_t n, std::uint32_t seed);

}  // namespace virtualdesktop::peer::testing
