/*
 * Stands in for the far side of a connection: packets the connection sends are kept per lane until
 * a test takes them, and packets the test builds are handed straight to the connection. The path
 * installed by `attach_path` ties the connection to the recording sink, and its epoch marks what
 * `inject` delivers afterwards. The envelope builders supply the usual contents for `inject`. One
 * process-wide observer sees the packets accepted by every sink.
 */
#include "virtualdesktop/transport/testing/recording.h"

namespace virtualdesktop::transport::testing {

namespace {
// Built on first use, and returned by reference so that `observe_all` can replace it; an empty
// function means nobody observes.
std::function<void(const base::Bytes&)>& global_observer() {
  static std::function<void(const base::Bytes&)> observer;
  return observer;
}
}  // namespace

void RecordingSink::observe_all(std::function<void(const base::Bytes&)> observer) {
  global_observer() = std::move(observer);
}

base::Result<LaneSink::Offer, TransportError> RecordingSink::queue_lane_packet(std::size_t lane,
                                                                              const base::Bytes& packet) {
  // Counted before any check, so refused offers are included.
  offers_.fetch_add(1);
  // Failing wins over full: with both set, the caller gets the error.
  if (failing_.load() || lane >= kLaneCount) return base::make_unexpected(TransportError::connection_closed());
  if (full_.load()) return Offer::full;
  // The observer runs before the lock is taken and sees only packets about to be recorded.
  if (const auto& observer = global_observer()) observer(packet);
  std::lock_guard lock(mu_);
  lanes_[lane].push_back(packet);
  return Offer::queued;
}

std::vector<base::Bytes> RecordingSink::take(std::size_t lane) {
  std::lock_guard lock(mu_);
  std::vector<base::Bytes> out(lanes_[lane].begin(), lanes_[lane].end());
  lanes_[lane].clear();
  return out;
}

// Drains the lane like `take`; a packet that does not decode is left out, so the result can be
// shorter than what was recorded.
std::vector<tv1::Packet> RecordingSink::take_packets(std::size_t lane) {
  std::vector<tv1::Packet> out;
  for (const auto& b : take(lane)) {
    auto p = tv1::Packet::decode(b);
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

RawPeer RawPeer::create(const base::Executor& executor, std::uint8_t role, PeerLimits limits, bool attach) {
  RawPeer peer;
  ConnectionSettings settings;
  settings.registry = SessionChannelTypes::shared();
  settings.connection_id = 42;
  settings.instance_id = base::Bytes::copy_from(std::string_view("self-instance-16"));
  settings.role = role;
  auto [conn, events] = Connection::create(executor, std::move(settings));
  peer.connection = std::move(conn);
  peer.events = std::move(events);
  if (attach) (void)peer.attach_path(1, limits);
  return peer;
}

// `path` and `epoch` change only once the connection accepts the path, so after a refusal `inject`
// goes on with the previous epoch.
base::Result<void, TransportError> RawPeer::attach_path(std::uint64_t e, PeerLimits limits) {
  auto p = std::make_shared<LanePath>(sink, e);
  auto r = connection->install_path(p, limits, peer_instance);
  if (r) {
    path = std::move(p);
    epoch = e;
  }
  return r;
}

void RawPeer::inject(std::size_t lane, tv1::Envelope envelope) {
  // A nonzero origin epoch is kept, so with `epoch` at 2 an envelope marked 1 still arrives as one
  // from epoch 1, inside a packet of epoch 2.
  if (envelope.origin_epoch == 0) envelope.origin_epoch = epoch;
  tv1::Packet packet;
  packet.set_envelope(std::move(envelope));
  connection->receive_packet(epoch, lane, std::move(packet));
}

void RawPeer::inject(std::size_t lane, tv1::Packet packet) { connection->receive_packet(epoch, lane, std::move(packet)); }

namespace {
// Leaves the origin epoch unset, which lets `inject` fill in the current one.
tv1::Envelope envelope(std::uint64_t id, std::uint64_t seq) {
  tv1::Envelope e;
  e.channel_id = id;
  e.sequence = seq;
  return e;
}
}  // namespace

tv1::Envelope open_envelope(std::uint64_t id, std::uint64_t seq, std::string_view type, std::uint64_t max_data) {
  auto e = envelope(id, seq);
  tv1::ChannelOpen open;
  open.channel_type = std::string(type);
  open.max_data = max_data;
  e.set_open(std::move(open));
  return e;
}

tv1::Envelope data_envelope(std::uint64_t id, std::uint64_t seq, base::Bytes data) {
  auto e = envelope(id, seq);
  e.set_data(std::move(data));
  return e;
}

tv1::Envelope credit_envelope(std::uint64_t id, std::uint64_t seq, std::uint64_t limit) {
  auto e = envelope(id, seq);
  e.set_credit(limit);
  return e;
}

tv1::Envelope close_envelope(std::uint64_t id, std::uint64_t seq, ErrorCode code) {
  auto e = envelope(id, seq);
  tv1::ChannelClose c;
  c.error_code = code;
  e.set_close(std::move(c));
  return e;
}

tv1::Envelope confirm_envelope(std::uint64_t id, std::uint64_t seq, std::uint64_t max_data) {
  auto e = envelope(id, seq);
  tv1::ChannelOpenConfirmation c;
  c.max_data = max_data;
  e.set_confirmation(std::move(c));
  return e;
}

}  // namespace virtualdesktop::transport::testing
