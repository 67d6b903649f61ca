// The data path of a channel: writing frames in credited chunks, taking
// messages out of the channel's queue, and the waits on channel and
// connection state.

#include <algorithm>
#include <functional>
#include <vector>

#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::transport {

namespace {

// Unwinds a frame that stopped after some of its chunks went out: the peer
// would read the next frame's bytes as the rest of this one, so the channel
// cannot carry anything more.
class PartialFrame {
 public:
  PartialFrame(const std::function<void()>& abandon) : abandon_(abandon) {}
  ~PartialFrame() {
    if (started_ && !finished_) abandon_();
  }
  PartialFrame(const PartialFrame&) = delete;
  PartialFrame& operator=(const PartialFrame&) = delete;
  void started() { started_ = true; }
  void finished() { finished_ = true; }

 private:
  const std::function<void()>& abandon_;
  bool started_ = false;
  bool finished_ = false;
};

// Chunks sent under one lock of the connection before the sender lets
// other tasks at the lock: the chunks of the largest frame, so that a frame
// the credit and budgets allow goes as one run (one retained entry, one lane
// item). Admitting a chunk costs a few numbers, so the hold stays short.
constexpr std::size_t kChunkRun = (kMaxMessageSize + kMaxVarintLen + kMaxChunkSize - 1) / kMaxChunkSize;

}  // namespace

base::Task<base::Result<void, ChannelError>> Connection::write_frame(ChannelRef& ref, base::Bytes frame) {
  using R = base::Result<void, ChannelError>;
  if (frame.empty()) co_return R{};
  const std::uint64_t id = ref.id();
  // One frame at a time per channel: chunks of two frames must never
  // interleave on the byte stream.
  auto turn = co_await ref.send_turn().lock();
  const std::function<void()> abandon = [this, id] { abandon_frame(id); };
  PartialFrame partial(abandon);
  std::size_t offset = 0;  // of the next chunk in the frame

  const std::size_t total = frame.size();
  // Budget reserved for the rest of this frame.
  BudgetHold reserved_all;
  BudgetHold reserved_secondary;

  while (offset < total) {
    // Each round sends every chunk it can at once, up to a run of chunks,
    // or finds what it must wait for first: credit, budget or room in the
    // retention. Credit, channel state and retention change only under the
    // lock and are signalled from inside it or after it, so a wait
    // registered under the lock misses none.
    std::optional<base::Notifier::Registration> wait;
    std::size_t want = 0;  // budget to take before the next chunk
    bool secondary = false;
    bool lost = false;
    {
      std::lock_guard lock(mu_);
      auto st = channel_state_locked(id);
      if (!st) co_return base::make_unexpected(std::move(st.error()));
      ChannelState& s = **st;
      secondary = static_cast<std::uint8_t>(s.info.lane_class) >= static_cast<std::uint8_t>(LaneClass::interactive);
      // The chunks that credit and the reserved budget allow now: `planned`
      // bytes from `offset`, in chunks of kMaxChunkSize but the last.
      // Bounded, so that other senders get the lock between runs.
      std::size_t planned = 0;
      for (std::size_t n = 0; n < kChunkRun && offset + planned < total; ++n) {
        const std::size_t remaining = total - offset - planned;
        const std::uint64_t sent = s.sent + planned;
        const std::uint64_t limit = s.send_limit;
        bool wait_for_window = false;
        if (offset + planned == 0) {
          // The peer gives credit back only for whole messages: a frame
          // larger than its window for this channel could never be
          // finished. Before the window is known, only a frame that the
          // credit already covers starts.
          if (s.send_window_known && total > s.send_window) {
            co_return base::make_unexpected(ChannelError::message_too_big());
          }
          wait_for_window = !s.send_window_known && (limit <= sent || limit - sent < total);
        }
        if (limit <= sent || wait_for_window) {
          wait = s.notifier.register_waiter();
          break;
        }
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>({remaining, limit - sent, kMaxChunkSize}));
        const std::size_t reserved = reserved_all.units() - planned;
        if (reserved < chunk) {
          // Budget for the whole rest of the frame is taken at once (as much
          // as a budget holds). Taken chunk by chunk, several large frames
          // could share out a budget with none of them complete, and since
          // the peer's credit only returns budget for whole messages, none
          // would ever go on.
          const std::size_t cap = secondary ? kSecondarySendBudget : kSendBudget;
          want = std::max(chunk, std::min(remaining, cap)) - reserved;
          break;
        }
        planned += chunk;
      }
      if (planned > 0) {
        auto admitted = state_.continuity.admit_data_run(s.lane, id, frame.slice(offset, planned), kMaxChunkSize,
                                                         kDataRetentionBudget);
        if (!admitted) {
          if (admitted.error() != "budget") {
            lost = true;
          } else {
            // Retention is full until the peer confirms what it holds.
            wait = state_changed_.register_waiter();
            want = 0;
          }
        } else {
          const std::size_t bytes = admitted->bytes;
          if (bytes < planned) {
            // The retention filled up on the way.
            wait = state_changed_.register_waiter();
            want = 0;
          }
          const std::uint64_t sent = s.sent;
          s.sent += bytes;
          // Chunks that follow each other share one record: budget returns
          // by byte ranges, whatever the chunks were.
          if (s.in_flight.empty() || s.in_flight.back().end != sent) {
            s.in_flight.push_back(InFlight{BudgetHold(), sent, sent, BudgetHold()});
          }
          InFlight& range = s.in_flight.back();
          reserved_all.move_to(range.all, bytes);
          reserved_secondary.move_to(range.secondary, bytes);
          range.end = sent + bytes;
          partial.started();
          offset += bytes;
          // Queued before anything else can be admitted on the channel: the
          // peer takes its envelopes strictly in sequence.
          // The chunks admitted go to their lane as one item.
          if (admitted->to_send) {
            push_lane_locked(admitted->lane,
                             LanePacket{LanePacket::Run{std::move(*admitted->to_send), state_.continuity.epoch()}});
          }
        }
      }
    }
    if (lost) co_return base::make_unexpected(ChannelError::connection_lost());
    if (wait) {
      co_await wait->wait();
      continue;
    }
    if (want > 0) {
      // In one fixed order: the 3 MiB budget, then the 4 MiB one.
      if (secondary) {
        auto p = co_await budget_secondary_.acquire(want);
        if (!p) co_return base::make_unexpected(ChannelError::connection_lost());
        reserved_secondary.adopt(budget_secondary_, std::move(*p));
      }
      auto p = co_await budget_all_.acquire(want);
      if (!p) co_return base::make_unexpected(ChannelError::connection_lost());
      reserved_all.adopt(budget_all_, std::move(*p));
    }
  }
  partial.finished();
  co_return R{};
}

void Connection::abandon_frame(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = state_.channels.find(id);
    if (it == state_.channels.end()) return;
    fail_channel_locked(it->second, ChannelError::closed());
  }
  close_channel(id, ErrorCode::Cancelled);
}

// --- receiving -----------------------------------------------------------------

ChannelReceiver& ChannelReceiver::operator=(ChannelReceiver&& o) noexcept {
  if (this != &o) {
    release();
    ref_ = std::move(o.ref_);
    rx_ = std::move(o.rx_);
    owed_ = std::move(o.owed_);
  }
  return *this;
}

ChannelReceiver::~ChannelReceiver() { release(); }

void ChannelReceiver::release() {
  if (!ref_) return;
  ref_->connection()->release_receiver(ref_->id());
  rx_ = base::Receiver<MessageItem>();
  owed_.clear();
  ref_.reset();
}

Received ChannelReceiver::take(std::optional<MessageItem> item, bool release_now) {
  if (!item) return std::optional<base::Bytes>();
  if (auto* error = std::get_if<ChannelError>(&*item)) return base::make_unexpected(std::move(*error));
  base::Bytes message = std::get<base::Bytes>(std::move(*item));
  const std::uint64_t framed = framed_length(message.size());
  // A receiver released while its receive was suspended owes the channel
  // nothing: the release handed its credit back already.
  if (!ref_) return std::optional<base::Bytes>(std::move(message));
  if (release_now) {
    ref_->connection()->release_credit(ref_->id(), framed);
  } else {
    owed_.push_back(framed);
    ref_->connection()->deliver_pending(ref_->id());
  }
  return std::optional<base::Bytes>(std::move(message));
}

base::Task<Received> ChannelReceiver::receive_message() {
  auto item = co_await rx_.recv();
  co_return take(std::move(item), true);
}

base::Task<Received> ChannelReceiver::receive_queued_message() {
  auto item = co_await rx_.recv();
  co_return take(std::move(item), false);
}

void ChannelReceiver::release_next_received_credit() {
  if (owed_.empty() || !ref_) return;
  const std::uint64_t n = owed_.front();
  owed_.pop_front();
  ref_->connection()->release_credit(ref_->id(), n);
}

base::Task<void> ChannelReceiver::ready() { return rx_.ready(); }

std::optional<Received> ChannelReceiver::try_receive_message() { return try_take(true); }

std::optional<Received> ChannelReceiver::try_receive_queued_message() { return try_take(false); }

std::optional<Received> ChannelReceiver::try_take(bool release_now) {
  auto item = rx_.try_recv();
  if (!item) {
    if (item.error() == base::TryRecvError::empty) return std::nullopt;
    return Received(std::optional<base::Bytes>());
  }
  return take(std::move(*item), release_now);
}

// --- sender handle ---------------------------------------------------------------

base::Task<base::Result<void, ChannelError>> ChannelSender::write_frame(base::Bytes frame) const {
  return write_held(ref_, std::move(frame));
}

base::Task<base::Result<void, ChannelError>> ChannelSender::write_held(std::shared_ptr<ChannelRef> ref,
                                                                      base::Bytes frame) {
  co_return co_await ref->connection()->write_frame(*ref, std::move(frame));
}

base::Result<std::uint64_t, ChannelError> ChannelSender::max_message_size() const {
  return ref_->connection()->channel_max_message_size(ref_->id());
}

base::Result<void, ChannelError> ChannelSender::send_datagram(base::Bytes data) const {
  return ref_->connection()->send_datagram(ref_->id(), std::move(data));
}

void ChannelSender::close(ErrorCode code) const { ref_->connection()->close_channel(ref_->id(), code); }

base::Task<base::Result<void, ChannelError>> ChannelSender::wait_answered() const { return answered_held(ref_); }

base::Task<base::Result<void, ChannelError>> ChannelSender::answered_held(std::shared_ptr<ChannelRef> ref) {
  co_return co_await ref->connection()->wait_on_channel(ref->id());
}

base::Task<ErrorCode> ChannelSender::wait_ended() const { return ended_held(ref_); }

base::Task<ErrorCode> ChannelSender::ended_held(std::shared_ptr<ChannelRef> ref) {
  co_return co_await ref->connection()->wait_on_channel_end(ref->id());
}

// --- waits -----------------------------------------------------------------------

base::Task<base::Result<void, ChannelError>> Connection::wait_on_channel(std::uint64_t id) {
  using R = base::Result<void, ChannelError>;
  // Ready when the peer has answered, or at once for a channel it opened.
  auto look = [&](base::Notifier* notifier) -> std::optional<R> {
    std::lock_guard lock(mu_);
    auto st = channel_state_locked(id);
    if (!st) return R(base::make_unexpected(std::move(st.error())));
    if (!(*st)->opened_locally || (*st)->answered) return R{};
    if (notifier) *notifier = (*st)->notifier;
    return std::nullopt;
  };
  for (;;) {
    base::Notifier notifier;
    if (auto r = look(&notifier)) co_return std::move(*r);
    auto registration = notifier.register_waiter();
    if (auto r = look(nullptr)) co_return std::move(*r);
    co_await registration.wait();
  }
}

base::Task<ErrorCode> Connection::wait_on_channel_end(std::uint64_t id) {
  // How the channel ended, or nothing while it goes on.
  auto decide = [&](base::Notifier* notifier) -> std::optional<ErrorCode> {
    std::lock_guard lock(mu_);
    if (state_.closed) return ErrorCode::Cancelled;
    auto it = state_.channels.find(id);
    if (it == state_.channels.end()) return ErrorCode::NoError;
    const ChannelState& st = it->second;
    if (st.error) {
      return st.error->kind == ChannelError::Kind::peer_closed ? st.error->code : ErrorCode::Cancelled;
    }
    if (st.peer_closed) return ErrorCode::NoError;
    if (notifier) *notifier = st.notifier;
    return std::nullopt;
  };
  for (;;) {
    base::Notifier notifier;
    if (auto code = decide(&notifier)) co_return *code;
    auto registration = notifier.register_waiter();
    if (auto code = decide(nullptr)) co_return *code;
    co_await registration.wait();
  }
}

std::variant<std::optional<base::Bytes>, base::Notifier> Connection::find_channel_locked(std::uint64_t id) {
  using V = std::variant<std::optional<base::Bytes>, base::Notifier>;
  std::lock_guard lock(mu_);
  if (state_.closed) return V(std::optional<base::Bytes>());
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return V(std::optional<base::Bytes>());
  const ChannelState& st = it->second;
  if (auto first = st.reader.peek_frame()) return V(std::move(first));
  if (!st.error && !st.peer_closed) return V(st.notifier);
  return V(std::optional<base::Bytes>());
}

base::Task<std::optional<base::Bytes>> Connection::wait_incoming_channel(std::uint64_t id) {
  for (;;) {
    auto first = find_channel_locked(id);
    if (auto* answer = std::get_if<std::optional<base::Bytes>>(&first)) co_return std::move(*answer);
    auto registration = std::get<base::Notifier>(first).register_waiter();
    if (std::holds_alternative<std::optional<base::Bytes>>(find_channel_locked(id))) continue;
    co_await registration.wait();
  }
}

base::Task<std::optional<base::Bytes>> Connection::wait_incoming_held(std::shared_ptr<Connection> connection,
                                                                      std::uint64_t id) {
  co_return co_await connection->wait_incoming_channel(id);
}

base::Task<base::Result<void, TransportError>> Connection::wait_established() {
  for (;;) {
    auto registration = state_changed_.register_waiter();
    {
      std::lock_guard lock(mu_);
      if (state_.closed) co_return base::make_unexpected(TransportError::connection_closed());
      if (established_locked()) co_return base::Result<void, TransportError>{};
    }
    co_await registration.wait();
  }
}

bool Connection::established_locked() const {
  const Continuity& c = state_.continuity;
  return !state_.closed && state_.path && !c.path_lost() && c.steady();
}

bool Connection::is_established() const {
  std::lock_guard lock(mu_);
  return established_locked();
}

base::Task<void> Connection::wait_established_other_than(bool established) {
  for (;;) {
    auto registration = state_changed_.register_waiter();
    if (is_established() != established) co_return;
    co_await registration.wait();
  }
}

}  // namespace virtualdesktop::transport
