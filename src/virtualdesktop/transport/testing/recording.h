#pragma once

// A connection whose peer is the test itself: what the connection sends is
// recorded per lane, and the test hands it packets as the peer would.

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/path.h"

namespace virtualdesktop::transport::testing {

class RecordingSink final : public LaneSink {
 public:
  base::Result<Offer, TransportError> queue_lane_packet(std::size_t lane, const base::Bytes& packet) override;

  void set_full(bool full) { full_.store(full); }
  void set_failing(bool failing) { failing_.store(failing); }
  // Everything recorded on `lane` since the last take, oldest first.
  std::vector<base::Bytes> take(std::size_t lane);
  std::vector<tv1::Packet> take_packets(std::size_t lane);
  std::size_t offers() const { return offers_.load(); }

  // Sees every packet any recording sink takes, for checks with another
  // decoder; set once by a test binary before its tests run.
  static void observe_all(std::function<void(const base::Bytes& packet)> observer);

 private:
  std::mutex mu_;
  std::array<std::deque<base::Bytes>, kLaneCount> lanes_;
  std::atomic<bool> full_{false};
  std::atomic<bool> failing_{false};
  std::atomic<std::size_t> offers_{0};
};

struct RawPeer {
  std::shared_ptr<Connection> connection;
  base::Receiver<ConnectionEvent> events;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<LanePath> path;
  base::Bytes peer_instance = base::Bytes::copy_from(std::string_view("peer-instance-16"));

  // A connection in `role`; with `attach`, a first path (epoch 1) with `limits`.
  static RawPeer create(const base::Executor& executor, std::uint8_t role = kParticipantRole,
                        PeerLimits limits = {1024 * 1024, 64 * 1024, kMaxDatagramSize}, bool attach = true);

  // Installs a path of `epoch` over the same recording sink.
  base::Result<void, TransportError> attach_path(std::uint64_t epoch, PeerLimits limits);
  // Hands the connection one packet from the peer, on the current path's epoch.
  void inject(std::size_t lane, tv1::Envelope envelope);
  void inject(std::size_t lane, tv1::Packet packet);
  std::uint64_t epoch = 1;
};

// Envelope builders for the peer's side of a conversation.
tv1::Envelope open_envelope(std::uint64_t id, std::uint64_t seq, std::string_view type, std::uint64_t max_data = 0);
tv1::Envelope data_envelope(std::uint64_t id, std::uint64_t seq, base::Bytes data);
tv1::Envelope credit_envelope(std::uint64_t id, std::uint64_t seq, std::uint64_t limit);
tv1::Envelope close_envelope(std::uint64_t id, std::uint64_t seq, ErrorCode code);
tv1::Envelope confirm_envelope(std::uint64_t id, std::uint64_t seq, std::uint64_t max_data);

}  // namespace virtualdesktop::transport::testing
