/*
 * Keeps the table of logical channels and takes each through opening, accepting or refusing,
 * message delivery, closing and removal. Opening or accepting charges the window pool, fills in
 * the state, builds the handle and admits a control envelope under mu_; the outcome of the
 * admission is handled after the unlock. Received bytes go from a channel's reader into its
 * bounded message queue, where the handle's receiver takes them. A channel leaves the table when
 * both sides have closed it. Functions ending in _locked expect mu_ to be held, while close takes
 * it itself and so is called after unlocking.
 */
#include "virtualdesktop/transport/connection.h"

#include <algorithm>

#include "base/log.h"
#include "base/task.h"

namespace virtualdesktop::transport {

namespace {
constexpr std::string_view kLog = "virtualdesktop_transport::connection";
constexpr std::size_t kDatagramQueue = 32;
}  // namespace

// --- budgets -----------------------------------------------------------------

Connection::BudgetHold& Connection::BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    // Units still held go back to the old semaphore before sem_ is replaced, or that budget would
    // lose them for good. The exchange leaves the source at 0, so its destructor returns nothing.
    release(units_);
    sem_ = std::move(o.sem_);
    units_ = std::exchange(o.units_, 0);
  }
  return *this;
}

void Connection::BudgetHold::release(std::size_t n) {
  // Clamped to what is held, so a release that asks for too much, or the destructor after a full
  // release, cannot return units twice.
  n = std::min(n, units_);
  if (n == 0 || !sem_) return;
  units_ -= n;
  sem_->add(n);
}

// The first semaphore stays, so later permits must come from the same budget. The permit is
// forgotten because its units are now counted here and are returned by this hold.
void Connection::BudgetHold::adopt(base::Semaphore sem, base::Semaphore::Permit permit) {
  if (!sem_) sem_ = std::move(sem);
  units_ += permit.units();
  permit.forget();
}

// Shifts units between holds without touching the semaphore, so the budget's total stays as it
// was. An empty target takes over the semaphore, to know where to return them.
void Connection::BudgetHold::move_to(BudgetHold& into, std::size_t n) {
  n = std::min(n, units_);
  if (n == 0) return;
  units_ -= n;
  if (!into.sem_) into.sem_ = sem_;
  into.units_ += n;
}

// --- channel state -----------------------------------------------------------

Connection::ChannelState::ChannelState(std::string name, ChannelTypeInfo type, bool known, std::size_t lane_index)
    : type_name(std::move(name)),
      info(type),
      known_type(known),
      lane(lane_index),
      max_message_size(std::min(type.max_message_size, kMaxMessageSize)),
      reader(std::min(type.max_message_size, kMaxMessageSize)) {}

// Gives budget back up to the peer's consumed offset, oldest chunk first. With chunks 0-100 and
// 100-250 and an offset of 160, the first returns 100 and is dropped, the second returns 60 and
// stays as 160-250. Repeating an offset returns nothing. A secondary hold without units ignores
// the call, so no lane class needs a case of its own.
void Connection::ChannelState::release_sent(std::uint64_t consumed_offset) {
  while (!in_flight.empty() && in_flight.front().start < consumed_offset) {
    InFlight& f = in_flight.front();
    const std::uint64_t covered = std::min(f.end, consumed_offset) - f.start;
    f.all.release(static_cast<std::size_t>(covered));
    f.secondary.release(static_cast<std::size_t>(covered));
    f.start += covered;
    if (f.start >= f.end) in_flight.pop_front();
  }
}

// --- creation ----------------------------------------------------------------

std::pair<std::shared_ptr<Connection>, base::Receiver<ConnectionEvent>> Connection::create(
    const base::Executor& executor, ConnectionSettings settings) {
  if (settings.connection_id == 0) fatal("connection ids start at 1");
  auto [events_tx, events_rx] = base::unbounded<ConnectionEvent>();
  std::array<base::Sender<LanePacket>, kLaneCount> senders;
  std::array<base::Receiver<LanePacket>, kLaneCount> receivers;
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    auto [tx, rx] = base::unbounded<LanePacket>();
    senders[i] = std::move(tx);
    receivers[i] = std::move(rx);
  }
  auto conn = std::make_shared<Connection>(PassKey{}, executor, std::move(settings), std::move(events_tx),
                                           std::move(senders));
  // The connection owns the senders of the queues these tasks read, so a strong pointer in a task
  // would keep both alive for ever.
  std::weak_ptr<Connection> weak = conn;
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    base::spawn_detached(executor, run_lane_task(weak, i, std::move(receivers[i])));
  }
  base::spawn_detached(executor, run_checkpoint_task(weak, conn->checkpoint_notifier_));
  return {std::move(conn), std::move(events_rx)};
}

// state_ reads settings_ and not the parameter, which has been moved from by then; this relies on
// settings_ being declared before state_. The role also sets the first ids: role 1 opens from 2
// and expects the peer from 1, role 0 the other way round.
Connection::Connection(PassKey, const base::Executor& executor, ConnectionSettings settings,
                       base::Sender<ConnectionEvent> events, std::array<base::Sender<LanePacket>, kLaneCount> lanes)
    : executor_(executor),
      clock_(base::shared_clock_of(executor)),
      settings_(std::move(settings)),
      lanes_(std::move(lanes)),
      events_(std::move(events)),
      state_(settings_.role == kParticipantRole, settings_.instance_id, settings_.role) {}

Connection::~Connection() {
  // The receipt task waits on this notifier holding the connection only
  // weakly; waking it lets it see the connection gone and end.
  checkpoint_notifier_.notify_one();
}

// --- lookups -------------------------------------------------------------------

base::Result<Connection::ChannelState*, ChannelError> Connection::channel_state_locked(std::uint64_t id) {
  // The order decides what the caller hears: a lost connection first, then a missing channel, then
  // the channel's own error, and last a plain local close. The pointer returned is good only while
  // mu_ stays held, since retiring the channel erases its state.
  if (state_.closed) return base::make_unexpected(ChannelError::connection_lost());
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return base::make_unexpected(ChannelError::closed());
  ChannelState& st = it->second;
  if (st.error) return base::make_unexpected(*st.error);
  if (st.closed_locally) return base::make_unexpected(ChannelError::closed());
  return &st;
}

base::Result<std::uint64_t, ChannelError> Connection::max_message_size() const {
  std::lock_guard lock(mu_);
  // The peer's limits come with an installed path; until then this reports a lost connection.
  if (!state_.peer) return base::make_unexpected(ChannelError::connection_lost());
  return std::min(state_.peer->max_message_size, kMaxMessageSize);
}

base::Result<std::uint64_t, ChannelError> Connection::channel_max_message_size(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  if (!state_.peer) return base::make_unexpected(ChannelError::connection_lost());
  std::uint64_t max = std::min(state_.peer->max_message_size, kMaxMessageSize);
  // An id that is not in the table is no error here: the limit for the whole connection is
  // returned.
  if (auto it = state_.channels.find(id); it != state_.channels.end()) {
    max = std::min(max, it->second.max_message_size);
  }
  return max;
}

bool Connection::is_closed() const {
  std::lock_guard lock(mu_);
  return state_.closed;
}

std::optional<Connection::ChannelCounters> Connection::channel_counters(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return std::nullopt;
  const ChannelState& s = it->second;
  return ChannelCounters{s.sent,     s.send_limit,     s.received,       s.consumed,   s.receive_limit,
                         s.receive_window, s.lane, s.closed_locally, s.peer_closed};
}

std::size_t Connection::channel_count() const {
  std::lock_guard lock(mu_);
  return state_.channels.size();
}

Connection::SizesForTesting Connection::sizes_for_testing() const {
  std::lock_guard lock(mu_);
  SizesForTesting out;
  out.channels = state_.channels.size();
  out.peer_id_runs = state_.peer_ids.runs.size();
  out.window_pool = state_.window_pool;
  for (const auto& [id, st] : state_.channels) {
    out.most_buffered = std::max(out.most_buffered, st.reader.buffered());
    // The middle test comes before the subtraction on purpose: with consumed above received, the
    // unsigned difference would wrap.
    if (st.received > st.receive_limit || st.consumed > st.received ||
        st.received - st.consumed > st.receive_window) {
      out.within_receive_limits = false;
    }
  }
  out.continuity = state_.continuity.sizes_for_testing();
  return out;
}

std::uint64_t Connection::window_pool() const {
  std::lock_guard lock(mu_);
  return state_.window_pool;
}

std::uint64_t Connection::epoch() const {
  std::lock_guard lock(mu_);
  return state_.continuity.epoch();
}

// --- opening -------------------------------------------------------------------

namespace {
// The extra window a channel gets above its 64 KiB, drawn from the shared pool.
std::uint64_t window_extra(std::uint64_t pool_used, std::uint64_t max_data) {
  // Both differences are guarded against unsigned wrap. A type that asks for 1 MiB wants 1048576 -
  // 65536 = 983040 extra bytes; with the pool used up it gets 0 and runs on its 64 KiB alone.
  const std::uint64_t room = pool_used >= kReceiveWindowPool ? 0 : kReceiveWindowPool - pool_used;
  const std::uint64_t wanted = max_data > kMinReceiveWindow ? max_data - kMinReceiveWindow : 0;
  return std::min(room, wanted);
}
}  // namespace

// Returns a usable channel without waiting for the peer's answer: the state starts with the peer's
// initial credit, so data may follow the open envelope at once. Callers that need the answer use
// wait_answered.
base::Result<Channel, TransportError> Connection::open_channel(std::string_view type_name) {
  auto info = settings_.registry->lookup(type_name);
  if (!info) return base::make_unexpected(TransportError::protocol_violation("unknown channel type"));
  Lock lock(mu_);
  if (state_.closed || !state_.peer) return base::make_unexpected(TransportError::connection_closed());
  // Counts the channels of both sides, including those closed on one side and still waiting for
  // the other.
  if (state_.channels.size() >= kMaxTableChannels) {
    return base::make_unexpected(TransportError::protocol_violation("too many channels"));
  }
  // Leaves room for the step of 2 below: from 0xFFFFFFFFFFFFFFFD the next id is
  // 0xFFFFFFFFFFFFFFFF, which this test then refuses, so the counter never wraps to ids already
  // used.
  if (state_.next_local_id > 0xFFFFFFFFFFFFFFFDull) {
    return base::make_unexpected(TransportError::protocol_violation("channel ids exhausted"));
  }
  const std::uint64_t id = state_.next_local_id;
  // A step of 2 keeps the ids of the two sides apart, one side odd and the other even.
  state_.next_local_id += 2;
  const std::size_t lane = lane_for(info->lane_class, id);
  const std::uint64_t extra = window_extra(state_.window_pool, info->max_data);
  // Charged for as long as the channel is in the table; retire_locked works the amount out again
  // from receive_window and gives it back.
  state_.window_pool += extra;
  const std::uint64_t window = kMinReceiveWindow + extra;

  ChannelState st(std::string(type_name), *info, true, lane);
  st.opened_locally = true;
  st.send_limit = st.send_window = state_.peer->initial_max_data;
  st.receive_window = st.receive_limit = st.announced_limit = window;
  auto [it, inserted] = state_.channels.insert_or_assign(id, std::move(st));
  (void)inserted;
  Channel channel = make_channel_locked(id, it->second);

  tv1::Envelope env;
  env.channel_id = id;
  tv1::ChannelOpen open;
  open.channel_type = std::string(type_name);
  open.max_data = window;
  env.set_open(std::move(open));
  const ControlAdmission admission = admit_control_locked(id, lane, std::move(env));
  // Must come before the return below: on failure the local channel is destroyed, and its
  // ChannelRef takes mu_ in release_channel_ref, which would deadlock under this lock.
  lock.unlock();
  if (auto r = finish_control(admission); !r) return base::make_unexpected(std::move(r.error()));
  return channel;
}

Channel Connection::make_channel_locked(std::uint64_t id, ChannelState& st) {
  // One slot per 16 bytes of the wanted window, at least 128: a 64 KiB type gets 4096 slots, a 4
  // MiB type 262144. Frames beyond that wait in the reader.
  const std::size_t capacity = std::max<std::size_t>(128, static_cast<std::size_t>(st.info.max_data >> 4));
  auto [tx, rx] = base::bounded<MessageItem>(capacity);
  std::optional<base::Receiver<base::Bytes>> datagrams;
  if (st.info.datagrams) {
    auto [dtx, drx] = base::bounded<base::Bytes>(kDatagramQueue);
    // For a channel that has already failed the sender is dropped at the end of this block, so a
    // datagram receive finds the end and does not wait for ever.
    if (!st.error) st.datagrams = std::move(dtx);
    datagrams = std::move(drx);
  }
  st.messages = std::move(tx);
  st.has_handle = true;
  // Hands over the frames that arrived before there was a queue; it has to follow the assignment
  // of st.messages, without which it does nothing.
  deliver_locked(st);
  return Channel(st.type_name, std::make_shared<ChannelRef>(shared_from_this(), id), std::move(rx),
                 std::move(datagrams));
}

base::Result<Channel, TransportError> Connection::accept_channel(std::uint64_t id) {
  Lock lock(mu_);
  auto it = state_.channels.find(id);
  if (state_.closed || it == state_.channels.end()) {
    return base::make_unexpected(TransportError::connection_closed());
  }
  ChannelState& st = it->second;
  auto info = settings_.registry->lookup(st.type_name);
  if (!info) {
    // refuse_channel takes mu_ itself and looks the channel up again, so st must not be used from
    // here on.
    lock.unlock();
    refuse_channel(id, OpenFailureReason::UnknownChannelType);
    return base::make_unexpected(TransportError::protocol_violation("unknown channel type"));
  }
  const std::uint64_t extra = window_extra(state_.window_pool, info->max_data);
  state_.window_pool += extra;
  const std::uint64_t window = kMinReceiveWindow + extra;
  st.receive_window = window;
  // The channel has been running on its first 64 KiB, which the peer may have used already, so the
  // limit may rise but not fall. With nothing consumed and a window of 1 MiB it goes from 64 KiB
  // to 1 MiB.
  st.receive_limit = std::max(st.receive_limit, st.consumed + window);
  st.announced_limit = window;
  st.answered = true;
  Channel channel = make_channel_locked(id, st);

  tv1::Envelope env;
  env.channel_id = id;
  tv1::ChannelOpenConfirmation confirmation;
  confirmation.max_data = window;
  env.set_confirmation(std::move(confirmation));
  const ControlAdmission admission = admit_control_locked(id, st.lane, std::move(env));
  lock.unlock();
  if (auto r = finish_control(admission); !r) return base::make_unexpected(std::move(r.error()));
  return channel;
}

void Connection::refuse_channel(std::uint64_t id, OpenFailureReason reason) {
  Lock lock(mu_);
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return;
  ChannelState& st = it->second;
  // Both sides are marked closed because no close from the peer is awaited after a refusal; that
  // lets retire_locked remove the channel at once.
  st.closed_locally = true;
  st.peer_closed = true;
  tv1::Envelope env;
  env.channel_id = id;
  tv1::ChannelOpenFailure refusal;
  refusal.reason = reason;
  env.set_refusal(std::move(refusal));
  const ControlAdmission admission = admit_control_locked(id, st.lane, std::move(env));
  // Retired under the same lock as the refusal's admission, so no envelope
  // of the peer for this channel lands in between.
  const bool retired = retire_locked(id);
  lock.unlock();
  (void)finish_control(admission);
  if (!retired) close(TransportError::protocol_violation("retire"));
}

// Handles an incoming channel dropped undecided. The reason tells the peer whether the type is
// unknown here or known but not taken. The lock is let go before refuse_channel, which does
// nothing if the channel has vanished in between.
void Connection::release_incoming(std::uint64_t id) {
  OpenFailureReason reason = OpenFailureReason::UnknownChannelType;
  {
    std::lock_guard lock(mu_);
    auto it = state_.channels.find(id);
    if (it != state_.channels.end() && settings_.registry->lookup(it->second.type_name)) {
      reason = OpenFailureReason::AdministrativelyProhibited;
    }
  }
  refuse_channel(id, reason);
}

// --- closing -------------------------------------------------------------------

void Connection::close_channel(std::uint64_t id, ErrorCode code) {
  Lock lock(mu_);
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return;
  ChannelState& st = it->second;
  // Makes closing idempotent: the handle's destructor closes again after an explicit close, and
  // the first error code stands.
  if (st.closed_locally) return;
  st.closed_locally = true;
  // Wakes the tasks waiting on this channel, so that they look again and find it closed.
  st.notifier.notify_all();
  tv1::Envelope env;
  env.channel_id = id;
  tv1::ChannelClose close_body;
  close_body.error_code = code;
  env.set_close(std::move(close_body));
  const ControlAdmission admission = admit_control_locked(id, st.lane, std::move(env));
  // Removes the channel if the peer closed first; otherwise it stays until the peer's close
  // arrives. st may be gone after this call.
  const bool retired = retire_locked(id);
  lock.unlock();
  (void)finish_control(admission);
  if (!retired) close(TransportError::protocol_violation("retire"));
}

void Connection::release_channel_ref(std::uint64_t id) {
  // The last holder letting go counts as a cancellation, unless the peer had already closed and
  // the channel carries no error, which is a normal end.
  ErrorCode code = ErrorCode::Cancelled;
  {
    std::lock_guard lock(mu_);
    auto it = state_.channels.find(id);
    if (it == state_.channels.end()) return;
    if (it->second.peer_closed && !it->second.error) code = ErrorCode::NoError;
  }
  close_channel(id, code);
}

void Connection::release_receiver(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return;
  ChannelState& st = it->second;
  // Unread bytes count as consumed, so the peer is not held back by data nobody will read. With 40
  // KiB received, a window of 64 KiB and a limit of 74 KiB, the limit rises to 104 KiB; it is
  // never lowered.
  st.consumed = st.received;
  if (st.received + st.receive_window > st.receive_limit) st.receive_limit = st.received + st.receive_window;
  st.reader.clear();
  st.messages.reset();
  st.receiver_gone = true;
}

// Also returns true when there was nothing to remove, so callers can call it after either side's
// close without checking first.
bool Connection::retire_locked(std::uint64_t id) {
  auto it = state_.channels.find(id);
  if (it == state_.channels.end()) return true;
  ChannelState& st = it->second;
  if (!st.closed_locally || !st.peer_closed) return true;
  // Returns the share taken from the pool when the window was set: a window of 1 MiB gives back
  // 983040 bytes, one of 64 KiB nothing.
  const std::uint64_t extra = st.receive_window > kMinReceiveWindow ? st.receive_window - kMinReceiveWindow : 0;
  state_.window_pool = state_.window_pool > extra ? state_.window_pool - extra : 0;
  // Comes before the erase, which destroys the state holding this notifier.
  st.notifier.notify_all();
  state_.channels.erase(it);
  // close has already closed the continuity, so it is not asked to retire ids and cannot report a
  // failure.
  if (state_.closed) return true;
  return state_.continuity.retire(id).has_value();
}

void Connection::retire_channel(std::uint64_t id) {
  Lock lock(mu_);
  const bool retired = retire_locked(id);
  lock.unlock();
  if (!retired) close(TransportError::protocol_violation("retire"));
}

void Connection::fail_channel_locked(ChannelState& st, ChannelError error) {
  // The first error wins: a channel that failed by itself keeps its cause when the connection
  // closes later.
  if (!st.error) st.error = std::move(error);
  // Destroying the entries returns their units to both send budgets, which other channels may be
  // waiting for.
  st.in_flight.clear();
  // Frames already complete are still delivered, then the error, then the end of the queue.
  // Datagrams are cut off at once instead.
  st.finish_stream = true;
  deliver_locked(st);
  st.datagrams.reset();
  st.notifier.notify_all();
}

void Connection::deliver_locked(ChannelState& st) {
  if (!st.messages) return;
  while (st.reader.has_complete_frame()) {
    auto frame = st.reader.peek_frame();
    // Works on a peeked frame and takes it out of the reader after the queue has accepted it, so a
    // full queue loses nothing and keeps the order.
    auto sent = st.messages->try_send(MessageItem(std::move(*frame)));
    if (!sent) {
      if (sent.error().kind == base::TrySendError<MessageItem>::Kind::closed) st.messages.reset();
      return;  // full: the receiver pulls the rest as it takes messages
    }
    (void)st.reader.next_frame();
  }
  if (!st.finish_stream) return;
  if (st.error) {
    auto sent = st.messages->try_send(MessageItem(*st.error));
    // With no slot left for the error the sender is kept, and a later deliver_pending tries again;
    // ending the queue now would make the failure look like a normal end.
    if (!sent && sent.error().kind == base::TrySendError<MessageItem>::Kind::full) return;
  }
  st.messages.reset();
}

void Connection::deliver_pending(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = state_.channels.find(id);
  if (it != state_.channels.end()) deliver_locked(it->second);
}

void Connection::close(TransportError reason) {
  // Declared outside the locked block, so if this was the last reference the path is destroyed
  // after mu_ is released.
  std::shared_ptr<Path> old_path;
  {
    std::lock_guard lock(mu_);
    // The first reason wins, and the owner gets a single ConnectionClosed event however many
    // callers close.
    if (state_.closed) return;
    state_.closed = true;
    old_path = std::move(state_.path);
    state_.continuity.close();
    // The channels stay in the table, so their handles can still drain queued messages and then
    // read the error.
    for (auto& [id, st] : state_.channels) fail_channel_locked(st, ChannelError::connection_lost());
  }
  base::log::info(kLog, "connection closed", {{"reason", reason.text()}});
  // The wake-ups follow the unlock, with closed already set, so a woken task can take mu_ and sees
  // the final state.
  budget_all_.close();
  budget_secondary_.close();
  state_changed_.notify_all();
  checkpoint_notifier_.notify_one();
  (void)events_.send_now(ConnectionClosed{std::move(reason)});
}

// --- datagrams -------------------------------------------------------------------

base::Result<void, ChannelError> Connection::send_datagram(std::uint64_t id, base::Bytes data) {
  std::lock_guard lock(mu_);
  auto st = channel_state_locked(id);
  if (!st) return base::make_unexpected(std::move(st.error()));
  if (!state_.peer) return base::make_unexpected(ChannelError::connection_lost());
  // A type without datagrams is answered like an oversized one: no size would fit.
  if (!(*st)->info.datagrams) return base::make_unexpected(ChannelError::message_too_big());
  if (data.size() > std::min(state_.peer->max_datagram_size, kMaxDatagramSize)) {
    return base::make_unexpected(ChannelError::message_too_big());
  }
  const Continuity& c = state_.continuity;
  // Without a steady path the datagram is dropped and the call still succeeds, as datagrams are
  // not kept for a later path. The epoch and the time go along so that the lane task can discard
  // one that is outdated.
  if (state_.path && !c.path_lost() && c.steady()) {
    push_lane_locked(kRealtimeLane,
                     LanePacket{LanePacket::Datagram{c.epoch(), std::move(data), id, clock_->now()}});
  }
  return {};
}

void Connection::push_lane_locked(std::size_t lane, LanePacket&& packet) {
  // A lane whose task has ended drops what comes.
  (void)lanes_[lane].send_now(std::move(packet));
}

// --- handles -------------------------------------------------------------------

ChannelRef::~ChannelRef() { connection_->release_channel_ref(id_); }

IncomingChannel& IncomingChannel::operator=(IncomingChannel&& o) noexcept {
  if (this != &o) {
    // The channel held so far is still undecided, so it is refused before its place is taken. The
    // move leaves the source without a connection, which marks it as decided.
    if (connection_) connection_->release_incoming(id_);
    connection_ = std::move(o.connection_);
    id_ = o.id_;
    type_name_ = std::move(o.type_name_);
  }
  return *this;
}

IncomingChannel::~IncomingChannel() {
  if (connection_) connection_->release_incoming(id_);
}

base::Result<Channel, TransportError> IncomingChannel::accept() {
  if (!connection_) fatal("present until accepted or refused");
  // Emptied before the call, so the destructor does not refuse a channel just accepted, while the
  // local pointer keeps the connection alive. A second accept or refuse stops at the check above.
  auto connection = std::move(connection_);
  return connection->accept_channel(id_);
}

void IncomingChannel::refuse(OpenFailureReason reason) {
  if (!connection_) fatal("present until accepted or refused");
  auto connection = std::move(connection_);
  connection->refuse_channel(id_, reason);
}

base::Task<std::optional<base::Bytes>> IncomingChannel::wait_first_message() {
  // This is not a coroutine, so the check runs at the call and not at the first await. The task
  // gets its own reference to the connection and does not depend on this object living on.
  if (!connection_) fatal("present until accepted or refused");
  return Connection::wait_incoming_held(connection_, id_);
}

// Sender and receiver share one ChannelRef, so the channel is closed when the last of them, copies
// included, is gone.
Channel::Channel(std::string type_name, std::shared_ptr<ChannelRef> ref, base::Receiver<MessageItem> messages,
                 std::optional<base::Receiver<base::Bytes>> datagrams)
    : type_name_(std::move(type_name)),
      sender_(ref),
      receiver_(ref, std::move(messages)),
      datagrams_(std::move(datagrams)) {}

base::Task<std::optional<base::Bytes>> Channel::receive_datagram() {
  // As a coroutine this reads the member through the Channel, which must neither move nor go away
  // while the task is pending.
  if (!datagrams_) co_return std::nullopt;
  co_return co_await datagrams_->recv();
}

std::optional<base::Bytes> Channel::try_receive_datagram() {
  if (!datagrams_) return std::nullopt;
  auto datagram = datagrams_->try_recv();
  if (!datagram) return std::nullopt;
  return std::move(*datagram);
}

}  // namespace virtualdesktop::transport
