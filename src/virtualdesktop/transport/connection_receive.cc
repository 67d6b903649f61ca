// The receiving half of a connection: packets from the peer, envelope
// bodies, receive credit, and the control envelopes that leave this side.

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::transport {

namespace {
constexpr std::string_view kLog = "virtualdesktop_transport::connection";
constexpr std::size_t kMaxPeerIdRuns = 128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Runs inside Continuity::receive_envelope with the connection mutex held:
// changes the channel table and leaves everything that sends, emits events
// or retires to the caller, after the unlock.
class Connection::Dispatch final : public EnvelopeHandler {
 public:
  struct Output {
    enum class Kind : std::uint8_t { new_channel, retire, credit_grew } kind;
    std::uint64_t id = 0;
    std::string type_name;  // new_channel
  };

  explicit Dispatch(Connection& c) : c_(c), s_(c.state_) {}

  std::optional<Refusal> handle(std::size_t lane, tv1::Envelope& env) override;

  // A dispatch stops at the first envelope that leaves something to do, and
  // an envelope leaves at most one thing: held in place, not allocated.
  boost::container::small_vector<Output, 1> outputs;

 private:
  std::optional<Refusal> open(std::size_t lane, std::uint64_t id, const tv1::ChannelOpen& open);
  std::optional<Refusal> data(std::uint64_t id, ChannelState& st, const base::Bytes& bytes);
  std::optional<Refusal> credit(std::uint64_t id, ChannelState& st, std::uint64_t limit);
  std::optional<Refusal> close(std::uint64_t id, ChannelState& st, ErrorCode code);

  // The channel of `id`, or null for one already retired here.
  ChannelState* channel(std::uint64_t id);

  Connection& c_;
  State& s_;
  // The channel found last. A dispatch lives within one hold of the
  // connection's lock, and channels are only erased outside it (retired
  // after the dispatch), so the pointer stays good.
  std::uint64_t recent_id_ = 0;
  ChannelState* recent_ = nullptr;
};

Connection::ChannelState* Connection::Dispatch::channel(std::uint64_t id) {
  if (recent_ && id == recent_id_) return recent_;
  auto it = s_.channels.find(id);
  if (it == s_.channels.end()) return nullptr;
  recent_id_ = id;
  recent_ = &it->second;
  return recent_;
}

std::optional<Refusal> Connection::Dispatch::handle(std::size_t lane, tv1::Envelope& env) {
  using Case = tv1::Envelope::BodyCase;
  const std::uint64_t id = env.channel_id;
  if (env.body_case() == Case::kNotSet) return "empty envelope";
  if (env.body_case() == Case::kOpen) return open(lane, id, *env.open());

  ChannelState* found = channel(id);
  if (!found) return std::nullopt;  // a channel already retired here
  ChannelState& st = *found;
  if (st.lane != lane) return "channel changed data channel";

  switch (env.body_case()) {
    case Case::kConfirmation: {
      if (!st.opened_locally || st.answered) return "confirmation";
      st.answered = true;
      std::uint64_t window = env.confirmation()->max_data;
      if (window == 0) window = s_.peer ? s_.peer->initial_max_data : 0;
      st.send_limit = std::max(st.send_limit, window);
      st.send_window_known = true;
      st.send_window = window;
      st.notifier.notify_all();
      return std::nullopt;
    }
    case Case::kRefusal: {
      if (!st.opened_locally || st.answered) return "refusal";
      const auto* refusal = env.refusal();
      auto reason = refusal->reason;
      const auto raw = static_cast<std::int32_t>(reason);
      if (raw < 0 || raw >= 5) reason = OpenFailureReason::AdministrativelyProhibited;
      base::log::debug(kLog, "channel refused",
                       {{"id", id}, {"reason", open_failure_reason_name(reason)}, {"description", refusal->description}});
      c_.fail_channel_locked(st, ChannelError::refused(reason));
      st.closed_locally = true;
      st.peer_closed = true;
      outputs.push_back({Output::Kind::retire, id, {}});
      return std::nullopt;
    }
    case Case::kData:
      return data(id, st, *env.data());
    case Case::kCredit:
      return credit(id, st, *env.credit());
    case Case::kClose:
      return close(id, st, env.close()->error_code);
    default:
      return "empty envelope";
  }
}

std::optional<Refusal> Connection::Dispatch::open(std::size_t lane, std::uint64_t id, const tv1::ChannelOpen& open) {
  // The peer's ids have the parity of our role and are used once each.
  PeerIds& ids = s_.peer_ids;
  if (id == 0 || (id & 1) != c_.settings_.role || id < ids.next) return "channel id";
  auto after = ids.runs.upper_bound(id);
  if (after != ids.runs.begin()) {
    auto before = std::prev(after);
    if (id <= before->second) return "channel id";
  }
  std::uint64_t first = id;
  std::uint64_t last = id;
  if (after != ids.runs.begin()) {
    auto before = std::prev(after);
    if (id >= 2 && before->second == id - 2) {
      first = before->first;
      ids.runs.erase(before);
    }
  }
  if (id <= kMax - 2) {
    if (auto next = ids.runs.find(id + 2); next != ids.runs.end()) {
      last = next->second;
      ids.runs.erase(next);
    }
  }
  ids.runs[first] = last;
  while (!ids.runs.empty() && ids.runs.begin()->first == ids.next) {
    const std::uint64_t end = ids.runs.begin()->second;
    ids.runs.erase(ids.runs.begin());
    ids.next = end <= kMax - 2 ? end + 2 : kMax;
  }
  if (ids.runs.size() > kMaxPeerIdRuns) return "channel id";

  if (!s_.peer) return "no peer";
  auto info = c_.settings_.registry->lookup(open.channel_type);
  if (info && lane != lane_for(info->lane_class, id)) return "channel on the wrong lane";
  if (s_.channels.size() >= kMaxTableChannels) return "too many channels";

  ChannelTypeInfo type = info.value_or(ChannelTypeInfo{0, 0, LaneClass::metadata, false});
  ChannelState st(open.channel_type, type, info.has_value(), lane);
  st.send_window_known = true;
  st.send_window = st.send_limit = open.max_data != 0 ? open.max_data : s_.peer->initial_max_data;
  s_.channels.insert_or_assign(id, std::move(st));
  outputs.push_back({Output::Kind::new_channel, id, open.channel_type});
  return std::nullopt;
}

std::optional<Refusal> Connection::Dispatch::data(std::uint64_t id, ChannelState& st, const base::Bytes& bytes) {
  (void)id;
  if (bytes.empty() || st.peer_closed) return "data";
  if (st.closed_locally) return std::nullopt;
  const std::uint64_t length = bytes.size();
  if (st.received > kMax - length || st.received + length > st.receive_limit) return "credit";
  st.received += length;
  if (st.receiver_gone || !st.known_type) {
    // Nobody will read it: a released receiver, or a channel of a type this
    // side does not know, which waits only for its refusal. The bytes still
    // count against the credit, so the peer cannot send more than allowed.
    st.consumed = std::min(st.consumed + length, st.received);
    const std::uint64_t raised = st.consumed > kMax - st.receive_window ? kMax : st.consumed + st.receive_window;
    st.receive_limit = std::max(st.receive_limit, raised);
    return std::nullopt;
  }
  if (!st.reader.read_frame(bytes)) return "message too big";
  if (st.has_handle) {
    // Mostly the chunk goes on with a frame that has not ended: then there
    // is nothing new to deliver.
    if (st.reader.has_complete_frame() || st.finish_stream) c_.deliver_locked(st);
  } else {
    st.notifier.notify_all();  // a peek at the first message may be waiting
  }
  return std::nullopt;
}

std::optional<Refusal> Connection::Dispatch::credit(std::uint64_t id, ChannelState& st, std::uint64_t limit) {
  if (!st.send_window_known) return "credit before confirmation";
  const std::uint64_t most = st.sent > kMax - st.send_window ? kMax : st.sent + st.send_window;
  if (limit > most) return "credit beyond what was sent";
  if (limit > st.send_limit) {
    st.send_limit = limit;
    st.release_sent(limit > st.send_window ? limit - st.send_window : 0);
    outputs.push_back({Output::Kind::credit_grew, id, {}});
  }
  st.notifier.notify_all();
  return std::nullopt;
}

std::optional<Refusal> Connection::Dispatch::close(std::uint64_t id, ChannelState& st, ErrorCode code) {
  if (st.peer_closed) return std::nullopt;
  st.peer_closed = true;
  const auto raw = static_cast<std::int32_t>(code);
  if (code == ErrorCode::NoError) {
    if (st.reader.has_partial_frame()) return "truncated";
    st.finish_stream = true;  // the queue ends once every received message is in it
    c_.deliver_locked(st);
    st.notifier.notify_all();
  } else if (raw >= 0 && raw <= 5) {
    c_.fail_channel_locked(st, ChannelError::peer_closed(code));
  } else {
    c_.fail_channel_locked(st, ChannelError::peer_closed(ErrorCode::InternalError));
  }
  outputs.push_back({Output::Kind::retire, id, {}});
  return std::nullopt;
}

void Connection::refuse_packet(std::size_t lane, TransportError error) {
  // A packet that was on its way when this side closed is late, not wrong:
  // the closed state refuses it, and there is nothing left to close.
  if (is_closed()) {
    base::log::debug(kLog, "a packet arrived after the connection closed", {{"data_channel", lane}});
    return;
  }
  base::log::warn(kLog, "connection packet refused", {{"data_channel", lane}, {"error", error.text()}});
  close(std::move(error));
}

void Connection::receive_packet(std::uint64_t path_epoch, std::size_t lane, tv1::Packet packet) {
  using Case = tv1::Packet::PacketCase;
  const auto wrong_lane = [&] {
    refuse_packet(lane, TransportError::protocol_violation("packet on the wrong data channel"));
  };
  switch (packet.packet_case()) {
    case Case::kCheckpoint: {
      if (lane != kCheckpointLane) return wrong_lane();
      const tv1::Checkpoint& cp = *packet.checkpoint();
      bool bad = false;
      {
        std::lock_guard lock(mu_);
        Continuity& c = state_.continuity;
        if (c.closed() || !c.check_checkpoint(cp)) {
          bad = true;
        } else if (cp.epoch > c.epoch()) {
          bad = true;
        } else if (cp.epoch == c.epoch()) {
          bad = !c.apply_checkpoint(cp, false);
        }
      }
      // Confirmed envelopes free retention budget that senders may wait for.
      state_changed_.notify_all();
      if (bad) refuse_packet(lane, TransportError::protocol_violation("receipt"));
      return;
    }
    case Case::kDatagram: {
      if (lane != kRealtimeLane) return wrong_lane();
      const tv1::Datagram& d = *packet.datagram();
      if (d.data.size() > kMaxDatagramSize) {
        return refuse_packet(lane, TransportError::protocol_violation("datagram too big"));
      }
      std::lock_guard lock(mu_);
      const Continuity& c = state_.continuity;
      if (c.path_lost() || !c.steady() || path_epoch != c.epoch()) return;
      auto it = state_.channels.find(d.channel_id);
      if (it == state_.channels.end() || !it->second.datagrams) return;
      (void)it->second.datagrams->try_send(d.data);  // a full queue drops it
      return;
    }
    case Case::kEnvelope: {
      if (lane == kCheckpointLane || lane == kRealtimeLane) return wrong_lane();
      ArrivedPacket arrived{lane, std::move(packet)};
      return receive_packets(path_epoch, std::span<ArrivedPacket>(&arrived, 1));
    }
    default:
      return wrong_lane();
  }
}

void Connection::receive_packets(std::uint64_t path_epoch, std::span<ArrivedPacket> packets) {
  // Envelopes taken under one lock before other threads get at the state.
  constexpr std::size_t kEnvelopeRun = 16;
  const auto is_envelope = [](const ArrivedPacket& p) {
    return p.packet.packet_case() == tv1::Packet::PacketCase::kEnvelope && p.lane != kCheckpointLane &&
           p.lane != kRealtimeLane;
  };
  std::size_t i = 0;
  while (i < packets.size()) {
    if (!is_envelope(packets[i])) {
      receive_packet(path_epoch, packets[i].lane, std::move(packets[i].packet));
      ++i;
      continue;
    }
    Dispatch dispatch(*this);
    std::optional<Refusal> refused;
    std::size_t refused_lane = 0;
    bool signal = false;
    {
      std::lock_guard lock(mu_);
      // Up to the first envelope that leaves something to do after the
      // unlock: that is done before the next one is taken.
      for (std::size_t taken = 0; taken < kEnvelopeRun && i < packets.size() && is_envelope(packets[i]); ++taken) {
        ArrivedPacket& p = packets[i++];
        auto* env = std::get_if<tv1::Envelope>(&p.packet.packet);
        if (auto r = state_.continuity.receive_envelope(path_epoch, *env, p.lane, dispatch); !r) {
          refused = r.error();
          refused_lane = p.lane;
          break;
        }
        if (!dispatch.outputs.empty()) break;
      }
      // One signal until the checkpoint task takes the receipt: that
      // receipt covers every envelope taken before it.
      signal = !std::exchange(state_.receipt_signalled, true);
    }
    // A refusal closes the connection: what follows it is not taken.
    if (refused) return refuse_packet(refused_lane, TransportError::protocol_violation(*refused));
    if (signal) checkpoint_notifier_.notify_one();  // a receipt acknowledging them follows
    if (!finish_dispatch(dispatch)) return;
  }
}

bool Connection::finish_dispatch(Dispatch& dispatch) {
  for (auto& out : dispatch.outputs) {
    switch (out.kind) {
      case Dispatch::Output::Kind::new_channel: {
        if (!events_.send_now(IncomingChannel(shared_from_this(), out.id, std::move(out.type_name)))) {
          // The dropped IncomingChannel refused the channel.
          close(TransportError::connection_closed());
          return false;
        }
        break;
      }
      case Dispatch::Output::Kind::retire:
        retire_channel(out.id);
        break;
      case Dispatch::Output::Kind::credit_grew:
        state_changed_.notify_all();
        break;
    }
  }
  return true;
}

// --- credit -------------------------------------------------------------------

void Connection::release_credit(std::uint64_t id, std::uint64_t n) {
  Lock lock(mu_);
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return;
  ChannelState& st = it->second;
  deliver_locked(st);  // the taken message made room in the queue
  st.consumed = std::min(st.received, st.consumed > kMax - n ? kMax : st.consumed + n);
  const std::uint64_t limit = st.consumed > kMax - st.receive_window ? kMax : st.consumed + st.receive_window;
  if (limit <= st.receive_limit) return;
  st.receive_limit = limit;
  if (st.closed_locally || st.peer_closed) {
    st.announced_limit = limit;
    return;
  }
  if (limit - st.announced_limit < std::max<std::uint64_t>(1, st.receive_window / 4)) return;
  st.announced_limit = limit;
  tv1::Envelope env;
  env.channel_id = id;
  env.set_credit(limit);
  const ControlAdmission admission = admit_control_locked(id, st.lane, std::move(env));
  lock.unlock();
  (void)finish_control(admission);
}

// --- control envelopes -----------------------------------------------------------

Connection::ControlAdmission Connection::admit_control_locked(std::uint64_t id, std::size_t lane,
                                                              tv1::Envelope body) {
  if (state_.closed) return ControlAdmission::connection_closed;
  body.channel_id = id;
  auto admitted = state_.continuity.admit_data(lane, std::move(body), kControlRetentionBudget);
  if (!admitted) {
    return admitted.error() == "channel" ? ControlAdmission::channel_gone : ControlAdmission::budget_broken;
  }
  if (*admitted) {
    push_lane_locked((*admitted)->lane,
                     LanePacket{LanePacket::Envelope{std::move((*admitted)->envelope), state_.continuity.epoch()}});
  }
  return ControlAdmission::sent;
}

base::Result<void, TransportError> Connection::finish_control(ControlAdmission admission) {
  switch (admission) {
    case ControlAdmission::sent:
      return {};
    case ControlAdmission::budget_broken:
      close(TransportError::protocol_violation("control budget"));
      [[fallthrough]];
    case ControlAdmission::channel_gone:
    case ControlAdmission::connection_closed:
      break;
  }
  return base::make_unexpected(TransportError::connection_closed());
}

}  // namespace virtualdesktop::transport
