// The task that owns one WebRTC peer connection, and the objects it keeps on
// the stack's signaling thread.
//
// Threads: everything of the stack (peer connection, data channels, their
// observers) is created, used and released on the stack's signaling thread,
// in `PeerSide`. The stack's callbacks only copy what they report into our
// queues (`send_now`), which the task and the lane receivers take on the
// runtime; the task reaches the stack by posting closures to the signaling
// thread, which answer through one-shot replies. No runtime thread ever
// waits on a stack thread.
//
// Sending takes one thread hop: a lane that was idle posts its sending to the
// signaling thread (where the data channel's Send runs without a further
// hop, as it is also the network thread), which sends what the lane holds
// until it is empty or the channel's buffer is full; nothing answers back.

#include "virtualdesktop/peer/native_task.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/race.h"
#include "base/task.h"
#include "p2p/base/port.h"
#include "p2p/client/basic_port_allocator.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/peer/native_stack_core.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/shared_route_socket.h"

namespace virtualdesktop::peer {

namespace {

constexpr std::string_view kTarget = "virtualdesktop_transport::native";

// How much of a lane's queue is taken under one lock, and how much may wait
// inside the stack's data channel before the lane waits for it to drain.
constexpr std::size_t kSendBatchBytes = 128 * 1024;
constexpr std::uint64_t kStackLowWater = 256 * 1024;

// What a lane's data channel reports, in order, to the lane's receiver.
struct LaneEvent {
  struct Open {};
  struct Message {
    base::Bytes bytes;
  };
  struct Refused {};
  struct Error {};
  struct Overrun {};
  struct Closed {};
  std::variant<Open, Message, Refused, Error, Overrun, Closed> kind;
};

// The message in a buffer of the stack: its one copy on the way out.
rtc::CopyOnWriteBuffer stack_buffer(const LaneMessage& m) {
  const auto prefix = m.prefix();
  if (prefix.empty()) return rtc::CopyOnWriteBuffer(m.body.data(), m.body.size());
  rtc::CopyOnWriteBuffer buffer(m.size());
  m.copy_to(buffer.MutableData());
  return buffer;
}

// Shares a received buffer of the stack without copying its bytes.
base::Bytes share_buffer(const rtc::CopyOnWriteBuffer& buffer) {
  if (buffer.size() == 0) return {};
  auto owner = std::make_shared<const rtc::CopyOnWriteBuffer>(buffer);
  const std::uint8_t* data = owner->cdata();
  std::size_t size = owner->size();
  return base::Bytes::from_shared(std::move(owner), data, size);
}

}  // namespace

class PeerSide;

class LaneObserver final : public webrtc::DataChannelObserver {
 public:
  LaneObserver(PeerSide* side, webrtc::DataChannelInterface* channel, std::size_t lane,
               std::shared_ptr<NativeSharedState> state, base::Sender<LaneEvent> events)
      : side_(side), channel_(channel), lane_(lane), state_(std::move(state)), events_(std::move(events)) {}

  // For a channel that opened or closed before this observer was registered.
  void catch_up(webrtc::DataChannelInterface::DataState s) {
    if (s == webrtc::DataChannelInterface::kOpen) note_open();
    if (s == webrtc::DataChannelInterface::kClosed) note_closed();
  }

  void OnStateChange() override {
    auto s = channel_->state();
    if (s == webrtc::DataChannelInterface::kOpen) note_open();
    if (s == webrtc::DataChannelInterface::kClosed) note_closed();
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    if (!buffer.binary || buffer.size() > kMaxLaneMessage) {
      events_.send_now(LaneEvent{LaneEvent::Refused{}});
      return;
    }
    switch (state_->admit_received(lane_, buffer.size())) {
      case NativeSharedState::Admission::admit:
        events_.send_now(LaneEvent{LaneEvent::Message{share_buffer(buffer.data)}});
        return;
      case NativeSharedState::Admission::drop:
        return;
      case NativeSharedState::Admission::overrun:
        if (!overrun_reported_) {
          overrun_reported_ = true;
          events_.send_now(LaneEvent{LaneEvent::Overrun{}});
        }
        return;
    }
  }

  void OnBufferedAmountChange(uint64_t) override {
    if (drain_wanted_ && channel_->buffered_amount() <= kStackLowWater) drained();
  }

  // The lane waits for the channel's own buffer to run low again before it
  // sends more.
  void wait_for_drain() { drain_wanted_ = true; }

 private:
  void note_open() {
    if (opened_ || closed_) return;
    opened_ = true;
    events_.send_now(LaneEvent{LaneEvent::Open{}});
  }
  void note_closed() {
    if (closed_) return;
    closed_ = true;
    if (!channel_->error().ok()) events_.send_now(LaneEvent{LaneEvent::Error{}});
    events_.send_now(LaneEvent{LaneEvent::Closed{}});
    // Nothing drains any more; the lane's next send fails by itself.
    if (drain_wanted_) drained();
  }
  // Defined with PeerSide: the lane's sending goes on, in a turn of its own
  // on this thread rather than inside the stack's callback.
  void drained();

  PeerSide* side_;                         // owns this observer
  webrtc::DataChannelInterface* channel_;  // kept alive by the lane slot
  std::size_t lane_;
  std::shared_ptr<NativeSharedState> state_;
  base::Sender<LaneEvent> events_;
  bool drain_wanted_ = false;
  bool opened_ = false;
  bool closed_ = false;
  bool overrun_reported_ = false;
};

// The stack objects of one peer connection. Lives on the signaling thread:
// every member function runs there, and it is deleted there (see
// `release_peer_side`) unless the stack is already gone.
class PeerSide : public std::enable_shared_from_this<PeerSide> {
 public:
  PeerSide(std::shared_ptr<StackLink> link, std::shared_ptr<NativeSharedState> state, base::Executor executor)
      : link_(std::move(link)), state_(std::move(state)), executor_(std::move(executor)) {
    std::lock_guard lock(link_->mu_);
    link_->sides_.insert(this);
  }

  ~PeerSide() {
    shut_down();
    std::lock_guard lock(link_->mu_);
    link_->sides_.erase(this);
  }

  const std::shared_ptr<StackLink>& link() const { return link_; }

  // Empty on success, else the stack's error.
  std::string create(const CheckedRtcConfiguration& config, base::Sender<NativeCommand> commands,
                     std::shared_ptr<shared_port::Route> route);

  struct LaneOutcome {
    bool taken = false;
    std::string error;  // the stack's error when the channel was not made
  };
  std::array<LaneOutcome, kLaneCount> create_lanes(
      std::array<base::Sender<LaneEvent>, kLaneCount> events);

  // A data channel the peer opened waits here until the task looks at it.
  std::uint64_t park_remote_channel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    std::uint64_t id = ++next_parked_;
    parked_.emplace(id, std::move(channel));
    return id;
  }
  std::optional<std::size_t> take_parked_channel(std::uint64_t id, base::Sender<LaneEvent> events);

  void make_local_description(bool is_offer,
                              base::ReplySender<base::Result<std::string, std::string>> done);
  void apply_remote_description(std::string sdp, bool is_offer,
                                base::ReplySender<base::Result<void, std::string>> done);
  void add_remote_candidate(std::string candidate, std::string media_id,
                            base::ReplySender<base::Result<void, std::string>> done);
  // Hands the stack what waits on a lane, until the lane is empty or the
  // channel's buffer is full (then it goes on once that drains).
  void send_lane(std::size_t lane);
  // The same in a later turn of the signaling thread, from any thread.
  static void send_lane_later(const std::shared_ptr<StackLink>& link, std::weak_ptr<PeerSide> side,
                              std::size_t lane);

  // Closes the peer connection and lets go of every stack object; idempotent.
  void shut_down();

 private:
  class Observer;
  class DescriptionMade;
  class LocalSet;
  class RemoteSet;

  std::optional<std::size_t> take_lane(rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                                       base::Sender<LaneEvent> events);
  void set_local(std::unique_ptr<webrtc::SessionDescriptionInterface> made,
                 base::ReplySender<base::Result<std::string, std::string>> done);

  // Tells the owner, from the runtime: the stack's thread cannot wait for
  // room in the owner's queue.
  void report(PeerConnectionEvent event);

  struct LaneSlot {
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    std::unique_ptr<LaneObserver> observer;
    bool send_failed = false;  // the lane sends nothing more
  };

  std::shared_ptr<StackLink> link_;
  std::shared_ptr<NativeSharedState> state_;
  base::Executor executor_;
  std::unique_ptr<Observer> observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::array<LaneSlot, kLaneCount> lanes_;
  std::map<std::uint64_t, rtc::scoped_refptr<webrtc::DataChannelInterface>> parked_;
  std::uint64_t next_parked_ = 0;
};

void StackLink::release(PeerSide* side) {
  if (on_signaling_thread()) {
    delete side;
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (signaling_) {
      signaling_->PostTask([side] { delete side; });
      return;
    }
    if (!drained_) {
      orphans_.push_back(side);
      return;
    }
  }
  delete side;
}

void StackLink::drain() {
  std::vector<PeerSide*> sides;
  {
    std::lock_guard lock(mu_);
    sides.assign(sides_.begin(), sides_.end());
  }
  for (auto* side : sides) side->shut_down();
  for (;;) {
    std::vector<PeerSide*> orphans;
    {
      std::lock_guard lock(mu_);
      if (orphans_.empty()) {
        drained_ = true;
        return;
      }
      orphans.swap(orphans_);
    }
    for (auto* side : orphans) delete side;
  }
}

// The peer connection's event handler: it only turns the four events the
// peer link cares about into commands of the task.
class PeerSide::Observer final : public webrtc::PeerConnectionObserver {
 public:
  Observer(PeerSide* side, base::Sender<NativeCommand> commands)
      : side_(side), commands_(std::move(commands)) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    std::uint64_t id = side_->park_remote_channel(std::move(channel));
    commands_.send_now(NativeCommand{NativeCommand::DataChannel{id}});
  }

  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s == webrtc::PeerConnectionInterface::kIceGatheringComplete) {
      commands_.send_now(NativeCommand{NativeCommand::GatheringComplete{}});
    }
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    NativeCommand::LocalCandidate c;
    std::string line;
    if (candidate->ToString(&line)) c.candidate = std::move(line);
    c.media_id = candidate->sdp_mid();
    c.relay = candidate->candidate().type() == cricket::RELAY_PORT_TYPE;
    commands_.send_now(NativeCommand{std::move(c)});
  }

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    using State = webrtc::PeerConnectionInterface::PeerConnectionState;
    if (s == State::kDisconnected) {
      commands_.send_now(NativeCommand{NativeCommand::Failed{std::string(failure::kDisconnected)}});
    } else if (s == State::kFailed) {
      commands_.send_now(NativeCommand{NativeCommand::Failed{std::string(failure::kFailed)}});
    }
  }

 private:
  PeerSide* side_;
  base::Sender<NativeCommand> commands_;
};

class PeerSide::DescriptionMade : public webrtc::CreateSessionDescriptionObserver {
 public:
  DescriptionMade(std::weak_ptr<PeerSide> side,
                  base::ReplySender<base::Result<std::string, std::string>> done)
      : side_(std::move(side)), done_(std::move(done)) {}

  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> made(desc);
    auto side = side_.lock();
    if (!side) return;  // dropping the reply tells the task
    side->set_local(std::move(made), std::move(done_));
  }
  void OnFailure(webrtc::RTCError error) override {
    done_.send(base::make_unexpected(std::string(error.message())));
  }

 private:
  std::weak_ptr<PeerSide> side_;
  base::ReplySender<base::Result<std::string, std::string>> done_;
};

class PeerSide::LocalSet : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  LocalSet(std::string sdp, base::ReplySender<base::Result<std::string, std::string>> done)
      : sdp_(std::move(sdp)), done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (!error.ok()) {
      done_.send(base::make_unexpected(std::string(error.message())));
    } else {
      done_.send(std::move(sdp_));
    }
  }

 private:
  std::string sdp_;
  base::ReplySender<base::Result<std::string, std::string>> done_;
};

class PeerSide::RemoteSet : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteSet(base::ReplySender<base::Result<void, std::string>> done)
      : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (!error.ok()) {
      done_.send(base::make_unexpected(std::string(error.message())));
    } else {
      done_.send({});
    }
  }

 private:
  base::ReplySender<base::Result<void, std::string>> done_;
};

std::string PeerSide::create(const CheckedRtcConfiguration& config,
                             base::Sender<NativeCommand> commands,
                             std::shared_ptr<shared_port::Route> route) {
  if (!link_->factory) return "the stack is stopping";
  webrtc::PeerConnectionInterface::RTCConfiguration rtc;
  for (const auto& server : config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer s;
    s.urls = server.urls;
    s.username = server.username;
    s.password = server.credential;
    rtc.servers.push_back(std::move(s));
  }
  rtc.type = config.relay_only ? webrtc::PeerConnectionInterface::kRelay
                               : webrtc::PeerConnectionInterface::kAll;
  rtc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // The lanes travel over UDP only.
  rtc.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;

  observer_ = std::make_unique<Observer>(this, std::move(commands));
  webrtc::PeerConnectionDependencies deps(observer_.get());
  std::unique_ptr<cricket::BasicPortAllocator> allocator;
  if (route) {
    allocator = make_shared_route_allocator(link_, std::move(route));
  } else {
    auto sockets = link_->make_socket_factory(link_->network_thread->socketserver());
    allocator = std::make_unique<cricket::BasicPortAllocator>(link_->network_manager, std::move(sockets));
  }
  allocator->SetNetworkIgnoreMask(link_->network_ignore_mask);
  deps.allocator = std::move(allocator);

  auto made = link_->factory->CreatePeerConnectionOrError(rtc, std::move(deps));
  if (!made.ok()) {
    observer_.reset();
    return made.error().message();
  }
  pc_ = made.MoveValue();
  return {};
}

std::array<PeerSide::LaneOutcome, kLaneCount> PeerSide::create_lanes(
    std::array<base::Sender<LaneEvent>, kLaneCount> events) {
  std::array<LaneOutcome, kLaneCount> out;
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    webrtc::DataChannelInit init;
    init.ordered = lane_is_ordered(i);
    if (i == kRealtimeLane) init.maxRetransmits = 0;
    init.protocol = std::string(kLaneProtocol);
    auto made = pc_->CreateDataChannelOrError(std::string(*lane_label(i)), &init);
    if (!made.ok()) {
      out[i].error = made.error().message();
      continue;
    }
    out[i].taken = take_lane(made.MoveValue(), std::move(events[i])).has_value();
  }
  return out;
}

std::optional<std::size_t> PeerSide::take_parked_channel(std::uint64_t id,
                                                         base::Sender<LaneEvent> events) {
  auto it = parked_.find(id);
  if (it == parked_.end()) return std::nullopt;
  auto channel = std::move(it->second);
  parked_.erase(it);
  return take_lane(std::move(channel), std::move(events));
}

std::optional<std::size_t> PeerSide::take_lane(
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel, base::Sender<LaneEvent> events) {
  std::string label = channel->label();
  std::string protocol = channel->protocol();
  bool ordered = channel->ordered();
  auto retransmits = channel->maxRetransmitsOpt();
  auto lifetime = channel->maxPacketLifeTime();
  auto lane = lane_of_label(label);
  bool fits = lane && protocol == kLaneProtocol && !lifetime &&
              (*lane != kRealtimeLane ? ordered && !retransmits
                                      : !ordered && (!retransmits || *retransmits == 0));
  if (!fits) {
    base::log::debug(kTarget, "a data channel off the table",
                     {{"name", label},
                      {"protocol", protocol},
                      {"ordered", ordered},
                      {"retransmits", retransmits ? std::to_string(*retransmits) : "none"},
                      {"lifetime", lifetime ? std::to_string(*lifetime) : "none"}});
    channel->Close();
    return std::nullopt;
  }
  auto& slot = lanes_[*lane];
  if (slot.channel || state_->closed()) {
    // One data channel per lane and peer connection.
    channel->Close();
    return std::nullopt;
  }
  slot.observer = std::make_unique<LaneObserver>(this, channel.get(), *lane, state_, std::move(events));
  // Registering delivers what the channel received meanwhile, so a state it
  // already reached is reported first.
  slot.observer->catch_up(channel->state());
  channel->RegisterObserver(slot.observer.get());
  slot.channel = std::move(channel);
  return lane;
}

void PeerSide::make_local_description(
    bool is_offer, base::ReplySender<base::Result<std::string, std::string>> done) {
  if (!pc_) return;
  auto made = rtc::make_ref_counted<DescriptionMade>(weak_from_this(), std::move(done));
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (is_offer) {
    pc_->CreateOffer(made.get(), options);
  } else {
    pc_->CreateAnswer(made.get(), options);
  }
}

void PeerSide::set_local(std::unique_ptr<webrtc::SessionDescriptionInterface> made,
                         base::ReplySender<base::Result<std::string, std::string>> done) {
  if (!pc_) return;
  std::string sdp;
  made->ToString(&sdp);
  // The peer is told the lanes' own limit; the stack would announce more.
  std::string text = sdp_with_max_message_size(sdp, kMaxLaneMessage);
  webrtc::SdpParseError error;
  auto desc = webrtc::CreateSessionDescription(made->GetType(), text, &error);
  if (!desc) {
    done.send(base::make_unexpected(error.description));
    return;
  }
  pc_->SetLocalDescription(std::move(desc),
                           rtc::make_ref_counted<LocalSet>(std::move(text), std::move(done)));
}

void PeerSide::apply_remote_description(std::string sdp, bool is_offer,
                                        base::ReplySender<base::Result<void, std::string>> done) {
  if (!pc_) return;
  webrtc::SdpParseError error;
  auto desc = webrtc::CreateSessionDescription(
      is_offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp, &error);
  if (!desc) {
    done.send(base::make_unexpected(error.description));
    return;
  }
  pc_->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<RemoteSet>(std::move(done)));
}

void PeerSide::add_remote_candidate(std::string candidate, std::string media_id,
                                    base::ReplySender<base::Result<void, std::string>> done) {
  if (!pc_) return;
  webrtc::SdpParseError error;
  // With a media id the stack finds the section by it; without one the
  // candidate belongs to the first (and only) section.
  std::unique_ptr<webrtc::IceCandidateInterface> c(
      webrtc::CreateIceCandidate(media_id, 0, candidate, &error));
  if (!c) {
    done.send(base::make_unexpected(error.description));
    return;
  }
  auto shared = std::make_shared<base::ReplySender<base::Result<void, std::string>>>(std::move(done));
  pc_->AddIceCandidate(std::move(c), [shared](webrtc::RTCError e) {
    if (!e.ok()) {
      shared->send(base::make_unexpected(std::string(e.message())));
    } else {
      shared->send({});
    }
  });
}

namespace {

base::Task<void> deliver_to_owner(std::shared_ptr<NativeSharedState> state, PeerConnectionEvent event) {
  co_await state->deliver(std::move(event));
}

}  // namespace

void PeerSide::report(PeerConnectionEvent event) {
  base::spawn_detached(executor_, deliver_to_owner(state_, std::move(event)));
}

void PeerSide::send_lane(std::size_t lane) {
  auto& slot = lanes_[lane];
  // A lane that failed keeps its busy mark, so nothing starts it again.
  if (!slot.channel || slot.send_failed) return;
  // All in one turn, which ends when the lane is empty or the stack's buffer
  // is full: another lane's round trip under a bulk load then measured
  // 0.92-1.06 of a bare channel's, against 1.04-1.72 with a batch per turn.
  while (!state_->closed()) {
    if (slot.channel->buffered_amount() > kStackLowWater) {
      slot.observer->wait_for_drain();
      return;
    }
    auto taken = state_->take(lane, kSendBatchBytes);
    if (taken.messages.empty()) return;
    if (taken.overflow) report({PeerConnectionEvent::PathWake{}});
    for (const auto& m : taken.messages) {
      if (!slot.channel->Send(webrtc::DataBuffer(stack_buffer(m), true))) {
        slot.send_failed = true;
        report(PeerConnectionEvent{PeerConnectionEvent::Failed{std::string(failure::kSendFailed)}});
        return;
      }
    }
  }
}

void PeerSide::send_lane_later(const std::shared_ptr<StackLink>& link, std::weak_ptr<PeerSide> side,
                               std::size_t lane) {
  link->post([side = std::move(side), lane] {
    if (auto s = side.lock()) s->send_lane(lane);
  });
}

void LaneObserver::drained() {
  drain_wanted_ = false;
  PeerSide::send_lane_later(side_->link(), side_->weak_from_this(), lane_);
}

void PeerSide::shut_down() {
  // From here on the handle refuses everything and the task ends.
  state_->close();
  for (auto& slot : lanes_) {
    if (slot.channel) slot.channel->UnregisterObserver();
    slot.channel = nullptr;
    slot.observer.reset();
  }
  for (auto& [id, channel] : parked_) channel->Close();
  parked_.clear();
  if (pc_) {
    pc_->Close();
    pc_ = nullptr;
  }
  observer_.reset();
}

namespace {

// Runs `fn(side, reply)` on the signaling thread and waits for its reply;
// nothing when the stack is gone or let go of the reply.
template <typename T, typename Fn>
base::Task<std::optional<T>> on_signaling(std::shared_ptr<PeerSide> side, Fn fn) {
  auto [tx, rx] = base::reply_channel<T>();
  auto link = side->link();
  bool posted = link->post([side = std::move(side), fn = std::move(fn), tx = std::move(tx)]() mutable {
    fn(*side, std::move(tx));
  });
  if (!posted) co_return std::nullopt;
  auto r = co_await rx.recv();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

PeerConnectionEvent failed_event(std::string reason) {
  return PeerConnectionEvent{PeerConnectionEvent::Failed{std::move(reason)}};
}

std::string with_error(std::string_view prefix, std::string_view error) {
  return std::string(prefix) + std::string(error);
}

base::Task<void> run_lane_receiver(std::shared_ptr<NativeSharedState> state,
                                   base::Receiver<LaneEvent> events, std::size_t lane) {
  while (auto ev = co_await events.recv()) {
    if (state->closed()) co_return;
    if (std::holds_alternative<LaneEvent::Open>(ev->kind)) {
      state->set_lane_open(lane, true);
      co_await state->deliver({PeerConnectionEvent::LaneOpen{lane}});
    } else if (auto* m = std::get_if<LaneEvent::Message>(&ev->kind)) {
      std::size_t size = m->bytes.size();
      co_await state->deliver({PeerConnectionEvent::Message{lane, std::move(m->bytes)}},
                              lane == kRealtimeLane);
      state->release_received(lane, size);
    } else if (std::holds_alternative<LaneEvent::Refused>(ev->kind)) {
      co_await state->deliver(failed_event(std::string(failure::kMessageRefused)));
    } else if (std::holds_alternative<LaneEvent::Error>(ev->kind)) {
      co_await state->deliver(failed_event(std::string(failure::kDataChannelError)));
    } else if (std::holds_alternative<LaneEvent::Overrun>(ev->kind)) {
      co_await state->deliver(failed_event(std::string(failure::kReceiveQueueFull)));
    } else {
      state->set_lane_open(lane, false);
      co_await state->deliver({PeerConnectionEvent::LaneClosed{lane}});
      co_return;
    }
  }
}

// Turns the shared port's candidates of this peer connection into commands
// of its task.
base::Task<void> gather_on_shared_port(std::shared_ptr<shared_port::SharedPort> port,
                                       std::shared_ptr<shared_port::Route> route,
                                       base::Sender<NativeCommand> commands) {
  co_await shared_port::gather_shared_port_candidates(
      std::move(port), std::move(route), [&commands](std::string line) {
        commands.send_now(NativeCommand{NativeCommand::SharedPortCandidate{std::move(line)}});
      });
  commands.send_now(NativeCommand{NativeCommand::SharedPortCandidatesDone{}});
}

// Closes the shared state however the task ends, cancellation included, so
// that the lanes refuse sends and the owner's event queue ends.
struct CloseOnExit {
  std::shared_ptr<NativeSharedState> state;
  ~CloseOnExit() { state->close(); }
};

base::Task<void> run_native_peer_connection(std::shared_ptr<PeerSide> side, NativeTaskStart start) {
  auto state = start.state;
  CloseOnExit closer{state};
  auto executor = co_await base::asio::this_coro::executor;
  // The lane receivers need no handle: each ends by itself once the state is
  // closed (its queue ends with the lane's observer), after the last event it
  // had to deliver.
  auto start_lane = [&](std::size_t lane, base::Receiver<LaneEvent> events) {
    base::spawn_detached(executor, run_lane_receiver(state, std::move(events), lane));
  };
  std::string media_id = "0";
  // With the shared port, the port supplies the host and server-reflexive
  // candidates, and the end of candidates waits for both sources.
  auto route = start.route;
  auto own_commands = route ? start.handler_commands : base::Sender<NativeCommand>{};
  base::JoinHandle<void> shared_gathering;
  bool gathering_complete = false;
  bool shared_port_done = !route;
  auto local_description_made = [&](const std::string& sdp) {
    if (!route) return;
    if (auto ufrag = shared_port::sdp_ice_ufrag(sdp)) route->set_ufrag(*ufrag);
    if (!shared_gathering) {
      shared_gathering =
          base::spawn(executor, gather_on_shared_port(start.shared_port, route, own_commands));
    }
  };
  using DescriptionReply = base::Result<std::string, std::string>;
  using Applied = base::Result<void, std::string>;

  auto created = co_await on_signaling<std::string>(
      side, [config = std::move(start.config), commands = std::move(start.handler_commands),
             route](PeerSide& s, base::ReplySender<std::string> done) mutable {
        done.send(s.create(config, std::move(commands), std::move(route)));
      });
  if (!created) co_return;
  if (!created->empty()) {
    co_await state->deliver(failed_event(with_error(failure::kCreatePeerConnection, *created)));
    co_return;
  }

  if (start.create_lanes) {
    std::array<base::Sender<LaneEvent>, kLaneCount> senders;
    std::array<base::Receiver<LaneEvent>, kLaneCount> receivers;
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      std::tie(senders[i], receivers[i]) = base::unbounded<LaneEvent>();
    }
    auto made = co_await on_signaling<std::array<PeerSide::LaneOutcome, kLaneCount>>(
        side, [senders = std::move(senders)](
                  PeerSide& s,
                  base::ReplySender<std::array<PeerSide::LaneOutcome, kLaneCount>> done) mutable {
          done.send(s.create_lanes(std::move(senders)));
        });
    if (!made) co_return;
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      const auto& outcome = (*made)[i];
      if (outcome.taken) {
        start_lane(i, std::move(receivers[i]));
      } else if (!outcome.error.empty()) {
        co_await state->deliver(failed_event(with_error(failure::kCreateDataChannel, outcome.error)));
      } else {
        co_await state->deliver(failed_event(std::string(failure::kDataChannelInvalid)));
      }
    }
    auto offer = co_await on_signaling<DescriptionReply>(
        side, [](PeerSide& s, base::ReplySender<DescriptionReply> done) {
          s.make_local_description(true, std::move(done));
        });
    if (!offer) co_return;
    if (!*offer) {
      co_await state->deliver(failed_event(format_offer_error(offer->error())));
    } else {
      media_id = sdp_media_id(**offer);
      local_description_made(**offer);
      co_await state->deliver({PeerConnectionEvent::LocalDescription{std::move(**offer), true}});
    }
  }

  while (!state->closed()) {
    auto next = co_await base::race(start.commands.recv(), state->wait_closed());
    if (next.index() == 1) break;
    auto& command = std::get<0>(next);
    if (!command) break;
    auto& kind = command->kind;
    if (std::holds_alternative<NativeCommand::Shutdown>(kind)) break;

    if (auto* remote = std::get_if<NativeCommand::RemoteDescription>(&kind)) {
      bool is_offer = remote->is_offer;
      auto peer_limit = sdp_max_message_size(remote->sdp);
      auto applied = co_await on_signaling<Applied>(
          side, [sdp = std::move(remote->sdp), is_offer](PeerSide& s,
                                                          base::ReplySender<Applied> done) mutable {
            s.apply_remote_description(std::move(sdp), is_offer, std::move(done));
          });
      if (!applied) break;
      if (!*applied) {
        co_await state->deliver(failed_event(with_error(failure::kRemoteDescription, applied->error())));
        continue;
      }
      // Without the attribute a peer takes 64 KiB (RFC 8841).
      state->limit_message_size(peer_limit.value_or(65536));
      if (!is_offer) continue;
      auto answer = co_await on_signaling<DescriptionReply>(
          side, [](PeerSide& s, base::ReplySender<DescriptionReply> done) {
            s.make_local_description(false, std::move(done));
          });
      if (!answer) break;
      if (!*answer) {
        co_await state->deliver(failed_event(with_error(failure::kMakeAnswer, answer->error())));
      } else {
        media_id = sdp_media_id(**answer);
        local_description_made(**answer);
        co_await state->deliver({PeerConnectionEvent::LocalDescription{std::move(**answer), false}});
      }
    } else if (auto* candidate = std::get_if<NativeCommand::RemoteCandidate>(&kind)) {
      auto added = co_await on_signaling<Applied>(
          side, [line = std::move(candidate->candidate), mid = std::move(candidate->media_id)](
                    PeerSide& s, base::ReplySender<Applied> done) mutable {
            s.add_remote_candidate(std::move(line), std::move(mid), std::move(done));
          });
      if (!added) break;
      if (!*added) {
        co_await state->deliver(failed_event(with_error(failure::kRemoteCandidate, added->error())));
      }
    } else if (auto* local = std::get_if<NativeCommand::LocalCandidate>(&kind)) {
      if (route && !local->relay) continue;
      if (!local->candidate) {
        base::log::debug(kTarget, "a local candidate that cannot be written",
                         {{"error", "the stack cannot write the candidate"}});
        continue;
      }
      std::string mid = local->media_id.empty() ? media_id : std::move(local->media_id);
      co_await state->deliver(
          {PeerConnectionEvent::CandidateGathered{std::move(*local->candidate), std::move(mid)}});
    } else if (auto* shared = std::get_if<NativeCommand::SharedPortCandidate>(&kind)) {
      co_await state->deliver(
          {PeerConnectionEvent::CandidateGathered{std::move(shared->candidate), media_id}});
    } else if (std::holds_alternative<NativeCommand::GatheringComplete>(kind)) {
      gathering_complete = true;
      if (shared_port_done) co_await state->deliver({PeerConnectionEvent::CandidatesGathered{}});
    } else if (std::holds_alternative<NativeCommand::SharedPortCandidatesDone>(kind)) {
      shared_port_done = true;
      if (gathering_complete) co_await state->deliver({PeerConnectionEvent::CandidatesGathered{}});
    } else if (auto* channel = std::get_if<NativeCommand::DataChannel>(&kind)) {
      auto [events_tx, events_rx] = base::unbounded<LaneEvent>();
      auto taken = co_await on_signaling<std::optional<std::size_t>>(
          side, [id = channel->id, events = std::move(events_tx)](
                    PeerSide& s, base::ReplySender<std::optional<std::size_t>> done) mutable {
            done.send(s.take_parked_channel(id, std::move(events)));
          });
      if (!taken) break;
      if (*taken) {
        start_lane(**taken, std::move(events_rx));
      } else {
        co_await state->deliver(failed_event(std::string(failure::kDataChannelInvalid)));
      }
    } else if (auto* f = std::get_if<NativeCommand::Failed>(&kind)) {
      co_await state->deliver(failed_event(std::move(f->reason)));
    }
  }

  state->close();
  co_await on_signaling<base::Unit>(side, [](PeerSide& s, base::ReplySender<base::Unit> done) {
    s.shut_down();
    done.send(base::Unit{});
  });
}

}  // namespace

void spawn_native_peer_connection(NativeStack& stack, const base::Executor& executor,
                                  NativeTaskStart start) {
  auto link = stack.core().link();
  std::shared_ptr<PeerSide> side(new PeerSide(link, start.state, executor),
                                 [link](PeerSide* s) { link->release(s); });
  start.state->set_sender([link, weak = std::weak_ptr<PeerSide>(side)](std::size_t lane) {
    PeerSide::send_lane_later(link, weak, lane);
  });
  base::spawn_detached(executor, run_native_peer_connection(std::move(side), std::move(start)));
}

}  // namespace virtualdesktop::peer
