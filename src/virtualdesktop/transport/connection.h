#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/notify.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/semaphore.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/continuity.h"
#include "virtualdesktop/transport/errors.h"
#include "virtualdesktop/transport/framing.h"
#include "virtualdesktop/transport/path.h"

namespace virtualdesktop::transport {

inline constexpr std::uint8_t kAnsweringRole = 0;
inline constexpr std::uint8_t kParticipantRole = 1;

inline constexpr std::uint64_t kMinReceiveWindow = 64 * 1024;           // every channel's own window
inline constexpr std::uint64_t kReceiveWindowPool = 32 * 1024 * 1024;   // extras shared by all channels
inline constexpr std::uint64_t kMaxMessageSize = 1024 * 1024;           // no frame carries more
inline constexpr std::uint64_t kMaxDatagramSize = 1100;
inline constexpr std::size_t kMaxChunkSize = 16256;                     // data bytes per envelope
inline constexpr std::size_t kMaxTableChannels = 256;
inline constexpr std::uint64_t kSendBudget = 4 * 1024 * 1024;           // unacknowledged data, all channels
inline constexpr std::uint64_t kSecondarySendBudget = 3 * 1024 * 1024;  // ... of lane classes 3 to 6
inline constexpr std::uint64_t kDataRetentionBudget = 4 * 1024 * 1024;
inline constexpr std::uint64_t kControlRetentionBudget = 4 * 1024 * 1024 + 128 * 1024;
inline constexpr auto kDatagramLifetime = std::chrono::milliseconds(250);
inline constexpr auto kPathChangeTimeout = std::chrono::seconds(40);

struct ConnectionSettings {
  std::shared_ptr<const ChannelTypeRegistry> registry;
  std::uint64_t connection_id = 0;  // the participant id; never 0
  base::Bytes instance_id;          // 16 fresh random bytes per connection
  std::uint8_t role = kParticipantRole;
};

// What the peer's greeting announced; learned with every installed path.
struct PeerLimits {
  std::uint64_t max_message_size = 0;
  std::uint64_t initial_max_data = 0;
  std::uint64_t max_datagram_size = 0;
};

// An item of a lane queue; only a path of the same epoch may carry it.
struct LanePacket {
  struct Envelope {
    tv1::Envelope envelope;
    std::uint64_t epoch;
  };
  // Data envelopes admitted one after another under one lock, queued as one
  // item.
  struct Run {
    DataRun run;
    std::uint64_t epoch;
  };
  struct Checkpoint {
    tv1::Checkpoint checkpoint;
    std::uint64_t epoch;
  };
  struct Datagram {
    std::uint64_t epoch;
    base::Bytes data;
    std::uint64_t channel_id;
    base::Clock::time_point queued_at;
  };
  std::variant<Envelope, Run, Checkpoint, Datagram> item;
};

class Connection;
class IncomingChannel;

// An item of a channel's message queue: a message or the channel's error.
using MessageItem = std::variant<base::Bytes, ChannelError>;
// What a receive gives: a message, the end of the channel (nothing), or an error.
using Received = base::Result<std::optional<base::Bytes>, ChannelError>;

// Shared by the parts of one channel handle; when the last holder lets go the
// channel is closed. Sends on the channel take turns through `send_turn`, so
// the chunks of two frames never interleave.
class ChannelRef {
 public:
  ChannelRef(std::shared_ptr<Connection> connection, std::uint64_t id)
      : connection_(std::move(connection)), id_(id) {}
  ~ChannelRef();
  ChannelRef(const ChannelRef&) = delete;
  ChannelRef& operator=(const ChannelRef&) = delete;

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  std::uint64_t id() const { return id_; }
  base::AsyncMutex& send_turn() { return send_turn_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::uint64_t id_;
  base::AsyncMutex send_turn_;
};

// The sending side of a channel; copies share the channel and may send from
// several tasks (each frame goes out whole, one after another).
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelRef> ref) : ref_(std::move(ref)) {}

  std::uint64_t id() const { return ref_->id(); }
  const std::shared_ptr<Connection>& connection() const { return ref_->connection(); }

  // Writes one encoded frame (length prefix and message), in chunks as the
  // peer's credit and the connection's budgets allow.
  base::Task<base::Result<void, ChannelError>> write_frame(base::Bytes frame) const;
  // The largest message this channel carries: the smaller of what the peer
  // accepts and what the channel's type allows its reader.
  base::Result<std::uint64_t, ChannelError> max_message_size() const;
  base::Result<void, ChannelError> send_datagram(base::Bytes data) const;
  void close(ErrorCode code) const;
  // Until the peer has answered a channel opened here (at once for one the
  // peer opened).
  base::Task<base::Result<void, ChannelError>> wait_answered() const;
  // Until the channel has ended; tells how.
  base::Task<ErrorCode> wait_ended() const;

  explicit operator bool() const { return ref_ != nullptr; }

 private:
  // The waits hold the channel themselves: they start later, when awaited.
  static base::Task<base::Result<void, ChannelError>> write_held(std::shared_ptr<ChannelRef> ref, base::Bytes frame);
  static base::Task<base::Result<void, ChannelError>> answered_held(std::shared_ptr<ChannelRef> ref);
  static base::Task<ErrorCode> ended_held(std::shared_ptr<ChannelRef> ref);

  std::shared_ptr<ChannelRef> ref_;
};

// The receiving side of a channel; one task at a time receives.
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(std::shared_ptr<ChannelRef> ref, base::Receiver<MessageItem> rx)
      : ref_(std::move(ref)), rx_(std::move(rx)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept;
  ~ChannelReceiver();

  // The next message, giving its credit back to the peer at once.
  base::Task<Received> receive_message();
  // The next message, leaving its credit owed until
  // release_next_received_credit, oldest first.
  base::Task<Received> receive_queued_message();
  void release_next_received_credit();
  // Waits until a receive would not wait, without taking anything, so that a
  // receive can be raced against other sources without losing a message.
  base::Task<void> ready();
  // A receive that never waits: nothing when no message is queued yet.
  std::optional<Received> try_receive_message();
  // The same, leaving the message's credit owed as receive_queued_message does.
  std::optional<Received> try_receive_queued_message();

  explicit operator bool() const { return ref_ != nullptr; }

 private:
  Received take(std::optional<MessageItem> item, bool release_now);
  std::optional<Received> try_take(bool release_now);
  void release();

  std::shared_ptr<ChannelRef> ref_;
  base::Receiver<MessageItem> rx_;
  std::deque<std::uint64_t> owed_;  // framed lengths whose credit is not given back yet
};

// A channel opened here or accepted from the peer.
class Channel {
 public:
  Channel() = default;
  Channel(std::string type_name, std::shared_ptr<ChannelRef> ref, base::Receiver<MessageItem> messages,
          std::optional<base::Receiver<base::Bytes>> datagrams);

  std::uint64_t id() const { return sender_.id(); }
  const std::string& type_name() const { return type_name_; }
  const std::shared_ptr<Connection>& connection() const { return sender_.connection(); }

  ChannelSender& sender() { return sender_; }
  const ChannelSender& sender() const { return sender_; }
  ChannelReceiver& receiver() { return receiver_; }
  ChannelReceiver take_receiver() { return std::move(receiver_); }

  base::Task<base::Result<void, ChannelError>> write_frame(base::Bytes frame) const {
    return sender_.write_frame(std::move(frame));
  }
  base::Task<Received> receive_message() { return receiver_.receive_message(); }
  base::Result<void, ChannelError> send_datagram(base::Bytes data) const {
    return sender_.send_datagram(std::move(data));
  }
  // The next datagram, or nothing once the channel failed or closed; only for
  // types that carry datagrams.
  base::Task<std::optional<base::Bytes>> receive_datagram();
  // A receive that never waits: nothing when no datagram is queued, or once
  // the channel ended (which the next receive_datagram tells).
  std::optional<base::Bytes> try_receive_datagram();
  bool has_datagrams() const { return datagrams_.has_value(); }
  void close(ErrorCode code) const { sender_.close(code); }

 private:
  std::string type_name_;
  ChannelSender sender_;
  ChannelReceiver receiver_;
  std::optional<base::Receiver<base::Bytes>> datagrams_;
};

// A channel the peer opened, waiting for this side to accept or refuse it.
// Released undecided, it is refused.
class IncomingChannel {
 public:
  IncomingChannel(std::shared_ptr<Connection> connection, std::uint64_t id, std::string type_name)
      : connection_(std::move(connection)), id_(id), type_name_(std::move(type_name)) {}
  IncomingChannel(IncomingChannel&&) noexcept = default;
  IncomingChannel& operator=(IncomingChannel&& o) noexcept;
  ~IncomingChannel();

  std::uint64_t id() const { return id_; }
  std::string channel_type() const { return type_name_; }

  base::Result<Channel, TransportError> accept();
  void refuse(OpenFailureReason reason);
  // The channel's first message (left queued for after the acceptance), or
  // nothing when the channel ended first. Callers bound it with a deadline.
  base::Task<std::optional<base::Bytes>> wait_first_message();

 private:
  std::shared_ptr<Connection> connection_;  // present until accepted or refused
  std::uint64_t id_;
  std::string type_name_;
};

struct ConnectionClosed {
  TransportError reason;
};

// What the connection tells its owner: a channel the peer opened, a migration
// step to carry to the other end, or that it closed.
using ConnectionEvent = std::variant<IncomingChannel, ContinuityStep, ConnectionClosed>;

// Many typed, flow-controlled logical channels over the lanes of the current
// path, kept lossless and in order across path changes.
//
// One mutex guards all mutable state and is never held across a wait; sends
// and receives wait on notifiers. Background tasks (one per lane, one for
// receipts, one timer per path change) hold the connection weakly.
class Connection : public std::enable_shared_from_this<Connection> {
  struct PassKey {};

 public:
  static std::pair<std::shared_ptr<Connection>, base::Receiver<ConnectionEvent>> create(
      const base::Executor& executor, ConnectionSettings settings);
  Connection(PassKey, const base::Executor& executor, ConnectionSettings settings,
             base::Sender<ConnectionEvent> events, std::array<base::Sender<LanePacket>, kLaneCount> lanes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnectionSettings& settings() const { return settings_; }
  const base::Bytes& instance_id() const { return settings_.instance_id; }

  // Channels.
  base::Result<Channel, TransportError> open_channel(std::string_view type_name);
  void close_channel(std::uint64_t id, ErrorCode code);
  base::Result<std::uint64_t, ChannelError> max_message_size() const;

  // The whole connection.
  void close(TransportError reason);
  bool is_closed() const;
  // Until a path is up and no migration is under way, or the connection
  // closed (ConnectionClosed). Callers bound it with a deadline.
  base::Task<base::Result<void, TransportError>> wait_established();
  // Whether a path carries the channels now: one is up and no migration is
  // under way. False once closed.
  bool is_established() const;
  // Until is_established() differs from `established`; at once when it
  // already does. A closed connection stays not established for good.
  base::Task<void> wait_established_other_than(bool established);

  // From the peer link: one packet that arrived on `lane` of the path of `path_epoch`.
  void receive_packet(std::uint64_t path_epoch, std::size_t lane, tv1::Packet packet);
  struct ArrivedPacket {
    // Provided, so that a packet made to be decoded in place is not
    // zero-filled first.
    ArrivedPacket() {}
    ArrivedPacket(std::size_t l, tv1::Packet p) : lane(l), packet(std::move(p)) {}
    std::size_t lane = 0;
    tv1::Packet packet;
  };
  // The same for packets that arrived together, in their order: what each
  // envelope leaves to do happens before the next is taken, as if they came
  // one by one, but a run of envelopes costs one lock of the state. The
  // packets are moved from.
  void receive_packets(std::uint64_t path_epoch, std::span<ArrivedPacket> packets);

  // Paths and migration.
  base::Result<void, TransportError> install_path(std::shared_ptr<Path> path, PeerLimits limits,
                                                  const base::Bytes& peer_instance_id);
  void path_lost(std::uint64_t epoch);
  bool check_path_state(std::uint64_t epoch) const;
  // The epoch a new peer connection is to carry.
  std::uint64_t expected_path_epoch() const;
  void apply_migration_step(const ContinuityStep& step);

  // Read-only views for diagnostics and tests.
  struct ChannelCounters {
    std::uint64_t sent = 0, send_limit = 0, received = 0, consumed = 0, receive_limit = 0, receive_window = 0;
    std::size_t lane = 0;
    bool closed_locally = false, peer_closed = false;
  };
  std::optional<ChannelCounters> channel_counters(std::uint64_t id) const;
  std::size_t channel_count() const;
  std::uint64_t window_pool() const;
  std::uint64_t epoch() const;

  // Test seam: the sizes of what the peer's packets make grow, so that a
  // fuzzer can check they stay within their limits.
  struct SizesForTesting {
    std::size_t channels = 0;
    std::size_t peer_id_runs = 0;
    std::uint64_t window_pool = 0;
    std::size_t most_buffered = 0;           // the largest unread frame buffer of a channel
    bool within_receive_limits = true;       // no channel holds more unread bytes than its window
    Continuity::SizesForTesting continuity;
  };
  SizesForTesting sizes_for_testing() const;

 private:
  friend class ChannelRef;
  friend class ChannelSender;
  friend class ChannelReceiver;
  friend class Channel;
  friend class IncomingChannel;
  class Dispatch;

  // A sent chunk's share of a byte budget, returned as the peer's credit
  // shows the bytes consumed.
  class BudgetHold {
   public:
    BudgetHold() = default;
    BudgetHold(base::Semaphore sem, std::size_t units) : sem_(std::move(sem)), units_(units) {}
    BudgetHold(BudgetHold&& o) noexcept : sem_(std::move(o.sem_)), units_(std::exchange(o.units_, 0)) {}
    BudgetHold& operator=(BudgetHold&& o) noexcept;
    ~BudgetHold() { release(units_); }
    void release(std::size_t n);
    std::size_t units() const { return units_; }
    // Takes permits granted by `sem` over into this hold.
    void adopt(base::Semaphore sem, base::Semaphore::Permit permit);
    // Moves `n` of the held units over to `into`, a hold of the same budget
    // (or an empty one).
    void move_to(BudgetHold& into, std::size_t n);

   private:
    std::optional<base::Semaphore> sem_;
    std::size_t units_ = 0;
  };

  struct InFlight {
    BudgetHold all;        // of the 4 MiB budget
    std::uint64_t start;   // byte range of the channel's send stream
    std::uint64_t end;
    BudgetHold secondary;  // of the 3 MiB budget (lane classes 3 to 6)
  };

  struct ChannelState {
    ChannelState(std::string name, ChannelTypeInfo type, bool known, std::size_t lane);

    std::string type_name;
    ChannelTypeInfo info;
    bool known_type;  // an unknown type only waits for its refusal; its data is dropped
    std::size_t lane;
    std::uint64_t max_message_size;

    bool send_window_known = false;
    std::uint64_t send_window = 0;
    std::uint64_t send_limit = 0;
    std::uint64_t sent = 0;
    std::deque<InFlight> in_flight;

    std::uint64_t receive_window = kMinReceiveWindow;
    std::uint64_t receive_limit = kMinReceiveWindow;
    std::uint64_t received = 0;
    std::uint64_t consumed = 0;
    std::uint64_t announced_limit = kMinReceiveWindow;
    // Received bytes not yet in the message queue: complete frames wait here
    // while the queue is full or the channel is not accepted yet.
    FrameReader reader;
    bool has_handle = false;
    std::optional<base::Sender<MessageItem>> messages;
    std::optional<base::Sender<base::Bytes>> datagrams;
    bool finish_stream = false;  // end the queue (after the error, if any) once the reader is drained

    std::optional<ChannelError> error;
    base::Notifier notifier;
    bool opened_locally = false;
    bool answered = false;
    bool receiver_gone = false;
    bool closed_locally = false;
    bool peer_closed = false;

    void release_sent(std::uint64_t consumed_offset);
  };

  // Peer channel ids seen so far: everything below `next`, plus runs above it.
  struct PeerIds {
    std::uint64_t next;
    std::map<std::uint64_t, std::uint64_t> runs;  // first -> last
  };

  struct State {
    State(bool participant, base::Bytes instance_id, std::uint8_t role)
        : continuity(participant, std::move(instance_id)),
          next_local_id(role + 1),
          peer_ids{static_cast<std::uint64_t>(2 - role), {}} {}

    std::optional<PeerLimits> peer;
    Continuity continuity;
    std::unordered_map<std::uint64_t, ChannelState> channels;
    std::uint64_t next_local_id;
    PeerIds peer_ids;
    std::shared_ptr<Path> path;
    std::uint64_t path_counter = 0;
    std::uint64_t window_pool = 0;
    bool closed = false;
    PacketArena packet_arena;  // the lane tasks encode into it under the lock
    bool receipt_signalled = false;  // the checkpoint task is signalled and has not taken the receipt yet
  };

  using Lock = std::unique_lock<std::mutex>;

  // Lookup under the lock: the state, or what operations on it report.
  base::Result<ChannelState*, ChannelError> channel_state_locked(std::uint64_t id);
  Channel make_channel_locked(std::uint64_t id, ChannelState& state);
  void fail_channel_locked(ChannelState& state, ChannelError error);
  void deliver_locked(ChannelState& state);
  void retire_channel(std::uint64_t id);
  void refuse_channel(std::uint64_t id, OpenFailureReason reason);
  enum class ControlAdmission : std::uint8_t { sent, channel_gone, budget_broken, connection_closed };
  ControlAdmission admit_control_locked(std::uint64_t id, std::size_t lane, tv1::Envelope body);
  base::Result<void, TransportError> finish_control(ControlAdmission admission);
  // Removes a channel closed on both sides; false when continuity refused
  // the retirement (the caller closes the connection after unlocking).
  bool retire_locked(std::uint64_t id);
  void route_outputs_locked(std::vector<ContinuityOutput> outputs, std::vector<ContinuityStep>& steps);
  void emit_steps(std::vector<ContinuityStep> steps);
  void deliver_pending(std::uint64_t id);
  void release_incoming(std::uint64_t id);
  std::variant<std::optional<base::Bytes>, base::Notifier> find_channel_locked(std::uint64_t id);
  void push_lane_locked(std::size_t lane, LanePacket&& packet);
  void release_credit(std::uint64_t id, std::uint64_t n);
  void release_receiver(std::uint64_t id);
  void release_channel_ref(std::uint64_t id);
  void abandon_frame(std::uint64_t id);
  void refuse_packet(std::size_t lane, TransportError error);
  // What received envelopes left to do after the unlock; false when the
  // connection closed on the way.
  bool finish_dispatch(Dispatch& dispatch);
  void start_path_timer(std::string_view reason, std::uint64_t counter);
  bool established_locked() const;

  base::Task<base::Result<void, ChannelError>> write_frame(ChannelRef& ref, base::Bytes frame);
  base::Result<void, ChannelError> send_datagram(std::uint64_t id, base::Bytes data);
  base::Task<base::Result<void, ChannelError>> wait_on_channel(std::uint64_t id);
  base::Task<ErrorCode> wait_on_channel_end(std::uint64_t id);
  base::Task<std::optional<base::Bytes>> wait_incoming_channel(std::uint64_t id);
  static base::Task<std::optional<base::Bytes>> wait_incoming_held(std::shared_ptr<Connection> connection,
                                                                   std::uint64_t id);
  base::Result<Channel, TransportError> accept_channel(std::uint64_t id);
  base::Result<std::uint64_t, ChannelError> channel_max_message_size(std::uint64_t id) const;

  // Appends a lane item's packets for the current path to `out`, or nothing
  // when that path must not carry them (another epoch, a change under way, a
  // stale datagram).
  void encode_lane_item_locked(LanePacket& item, std::vector<WirePacket>& out);
  // The path is still the one to send on.
  bool still_sending_on(const Path& path) const;
  static base::Task<void> run_lane_task(std::weak_ptr<Connection> weak, std::size_t lane,
                                        base::Receiver<LanePacket> queue);
  // The packets of `run` from `at` on, after the lane refused the one at `at`
  // for want of room: each waits for room in turn.
  static base::Task<void> send_rest(Connection& conn, Path& path, std::size_t lane, std::vector<WirePacket>& run,
                                    std::size_t at);
  static base::Task<void> run_checkpoint_task(std::weak_ptr<Connection> weak, base::Notifier notifier);
  static base::Task<void> run_path_timer(std::weak_ptr<Connection> weak, std::string_view reason,
                                         std::uint64_t counter);

  const base::Executor executor_;
  const std::shared_ptr<base::Clock> clock_;
  const ConnectionSettings settings_;
  std::array<base::Sender<LanePacket>, kLaneCount> lanes_;
  base::Notifier checkpoint_notifier_;
  base::Notifier state_changed_;
  base::Sender<ConnectionEvent> events_;
  base::Semaphore budget_all_{kSendBudget};
  base::Semaphore budget_secondary_{kSecondarySendBudget};

  mutable std::mutex mu_;
  State state_;
};

}  // namespace virtualdesktop::transport
