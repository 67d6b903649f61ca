/*
 * Drives a WebRTC peer connection directly, without the native lanes, as the far end for tests.
 * Test threads call BarePeer, whose Impl posts the work on the peer connection to the stack's
 * signaling thread and waits for it. Stack callbacks come back through Impl and its Channel
 * observers, which record state under one mutex and wake the waiting test calls. connect_bare_pair
 * shows the order needed: offer, answer, set the answer, exchange candidates, then wait for the
 * channels to open.
 */
#include "virtualdesktop/peer/testing/bare_peer.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "p2p/client/basic_port_allocator.h"
#include "virtualdesktop/peer/native_stack_core.h"

namespace virtualdesktop::peer::testing {

namespace {

// What the native lanes let wait inside one data channel at most (their low
// water plus one batch), so that the bare pump buffers as they do.
constexpr std::uint64_t kPumpHighWater = 384 * 1024;
// Messages kept per channel until a test takes them. Later ones are dropped once the queue is
// full, though binary ones still add to the byte count.
constexpr std::size_t kKeptMessages = 4096;

// Passes the stack's completion callback on to a function, so that set_local can wait for it.
class LocalDone : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalDone(std::function<void(webrtc::RTCError)> f) : f_(std::move(f)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { f_(std::move(e)); }

 private:
  std::function<void(webrtc::RTCError)> f_;
};

class RemoteDone : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteDone(std::function<void(webrtc::RTCError)> f) : f_(std::move(f)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { f_(std::move(e)); }

 private:
  std::function<void(webrtc::RTCError)> f_;
};

}  // namespace

struct BarePeer::Impl : webrtc::PeerConnectionObserver {
  // What a test can wait for on one label. Entries appear on first use by either side, so a test
  // may wait for a channel the stack has not announced yet.
  struct ChannelState {
    bool open = false;
    bool count_only = false;
    std::deque<Received> messages;
    // Binary payload received and not yet claimed by wait_received_bytes; text messages are not
    // counted.
    std::uint64_t bytes = 0;
  };

  // Observer of one data channel. It holds a plain pointer to Impl, which owns it, and must be
  // unregistered before it is destroyed, since the stack keeps only its address.
  class Channel : public webrtc::DataChannelObserver {
   public:
    Channel(Impl* impl, rtc::scoped_refptr<webrtc::DataChannelInterface> dc)
        : impl_(impl), dc_(std::move(dc)), label_(dc_->label()) {}
    void OnStateChange() override {
      std::lock_guard lock(impl_->mu);
      // Any state other than open clears the flag, so a channel that closes again no longer counts
      // as open.
      impl_->channels[label_].open = dc_->state() == webrtc::DataChannelInterface::kOpen;
      impl_->cv.notify_all();
    }
    void OnMessage(const webrtc::DataBuffer& buffer) override {
      // The echo goes out before the lock is taken: a callback made from inside Send, such as
      // OnStateChange, could not lock the non-recursive mutex a second time.
      if (impl_->echo_label == label_) dc_->Send(buffer);
      std::lock_guard lock(impl_->mu);
      auto& st = impl_->channels[label_];
      if (buffer.binary) st.bytes += buffer.size();
      if (!st.count_only && st.messages.size() < kKeptMessages) {
        st.messages.push_back(
            Received{buffer.binary, std::vector<std::uint8_t>(buffer.data.cdata(),
                                                              buffer.data.cdata() + buffer.size())});
      }
      impl_->cv.notify_all();
    }
    void OnBufferedAmountChange(uint64_t) override { pump_step(); }

    // Send reports the buffered amount's change from inside itself: the
    // message is counted before it goes, and a nested call only returns.
    void pump_step() {
      if (pumping_) return;
      pumping_ = true;
      // The mark is tested before each message, so the buffer can pass it by up to one message.
      // When the loop stops there, the next buffered amount change resumes it.
      while (pump_left_ > 0 && dc_->buffered_amount() < kPumpHighWater) {
        // The last message may be shorter: a total of 2500 in messages of 1000 goes out as 1000,
        // 1000 and 500.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pump_size_, pump_left_));
        pump_left_ -= n;
        // A refused message ends the pump for good; the rest of the total is not retried.
        if (!dc_->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(pump_source_.data(), n), true))) {
          pump_left_ = 0;
          break;
        }
      }
      pumping_ = false;
    }
    // Starting again replaces what was left of an earlier pump rather than adding to it.
    void start_pump(std::size_t size, std::uint64_t total) {
      pump_source_.assign(size, 0x5a);
      pump_size_ = size;
      pump_left_ = total;
      pump_step();
    }

    webrtc::DataChannelInterface* dc() { return dc_.get(); }

   private:
    Impl* impl_;
    rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
    std::string label_;
    std::vector<std::uint8_t> pump_source_;
    std::size_t pump_size_ = 0;
    std::uint64_t pump_left_ = 0;
    bool pumping_ = false;
  };

  explicit Impl(std::shared_ptr<StackLink> l) : link(std::move(l)) {}

  // Runs `f` on the signaling thread and returns its result. The caller blocks until `f` has run,
  // which is what keeps the by-reference captures here and in the callers valid.
  template <typename F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> done;
    auto fut = done.get_future();
    bool posted = link->post([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    if (!posted) std::abort();  // the stack outlives its test peers
    return fut.get();
  }

  // Takes in channels made here as well as those the other side opened. The observer lives on the
  // heap, so its address stays good when `all` grows.
  void adopt(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
    auto ch = std::make_unique<Channel>(this, dc);
    dc->RegisterObserver(ch.get());
    // A label given twice is reached through its first channel.
    by_label.emplace(dc->label(), ch.get());
    all.push_back(std::move(ch));
  }

  // Sets the local description the stack makes by itself (offer or answer).
  std::string set_local() {
    // The completion may arrive after the posted task has ended, so the promise is shared with it.
    // Sharing also makes the callback copyable, as std::function requires.
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    link->post([this, done] {
      pc->SetLocalDescription(rtc::make_ref_counted<LocalDone>([this, done](webrtc::RTCError e) {
        std::string sdp;
        // On failure the text stays empty, and that is what the caller gets.
        if (e.ok()) pc->local_description()->ToString(&sdp);
        done->set_value(sdp);
      }));
    });
    return fut.get();
  }

  // Returns once the stack has finished applying the description, whatever the outcome. A text
  // that cannot be parsed aborts the test program.
  void set_remote(webrtc::SdpType type, const std::string& sdp) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    link->post([this, done, type, sdp] {
      auto desc = webrtc::CreateSessionDescription(type, sdp);
      if (!desc) std::abort();
      pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<RemoteDone>(
                                                    [done](webrtc::RTCError) { done->set_value(); }));
    });
    fut.get();
  }

  // PeerConnectionObserver, on the signaling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    adopt(std::move(dc));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard lock(mu);
    gathered = true;
    cv.notify_all();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    std::string line;
    c->ToString(&line);
    std::lock_guard lock(mu);
    // The media id is kept beside the line because add_candidate on the other peer needs both.
    candidates.emplace_back(line, c->sdp_mid());
    cv.notify_all();
  }

  std::shared_ptr<StackLink> link;
  // Signaling thread only.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::vector<std::unique_ptr<Channel>> all;
  std::map<std::string, Channel*> by_label;
  std::string echo_label;
  // Under `mu`.
  std::mutex mu;
  // One condition variable serves gathering, opening and messages on all channels, hence
  // notify_all; each waiter checks its own condition again.
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> candidates;
  bool gathered = false;
  std::map<std::string, ChannelState> channels;
};

BarePeer::BarePeer(NativeStack& stack) : impl_(std::make_shared<Impl>(stack.core().link())) {
  impl_->call([impl = impl_.get()] {
    auto& link = *impl->link;
    webrtc::PeerConnectionInterface::RTCConfiguration rtc;
    rtc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    rtc.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
    // The stack gets `impl` as its observer by plain pointer, so the connection has to be closed
    // before Impl goes away.
    webrtc::PeerConnectionDependencies deps(impl);
    auto allocator = std::make_unique<cricket::BasicPortAllocator>(
        link.network_manager, link.make_socket_factory(link.network_thread->socketserver()));
    allocator->SetNetworkIgnoreMask(link.network_ignore_mask);
    deps.allocator = std::move(allocator);
    auto made = link.factory->CreatePeerConnectionOrError(rtc, std::move(deps));
    if (!made.ok()) std::abort();
    impl->pc = made.MoveValue();
  });
}

BarePeer::~BarePeer() {
  // Runs on the signaling thread, where the callbacks also run, so none can be halfway through a
  // channel. Observers are unregistered before `all` frees them, and the connection is released on
  // the thread it was used on.
  impl_->call([impl = impl_.get()] {
    for (auto& ch : impl->all) ch->dc()->UnregisterObserver();
    impl->pc->Close();
    impl->by_label.clear();
    impl->all.clear();
    impl->pc = nullptr;
  });
}

std::string BarePeer::offer(const std::vector<ChannelSpec>& channels) {
  // The channels come first because the stack puts a data section in its offer only when a channel
  // exists.
  impl_->call([&, impl = impl_.get()] {
    for (const auto& spec : channels) {
      webrtc::DataChannelInit init;
      init.ordered = spec.ordered;
      // A limit left out of the spec stays unset in the init, which leaves the channel reliable.
      if (spec.max_retransmits) init.maxRetransmits = *spec.max_retransmits;
      if (spec.max_lifetime_ms) init.maxRetransmitTime = *spec.max_lifetime_ms;
      init.protocol = spec.protocol;
      auto made = impl->pc->CreateDataChannelOrError(spec.label, &init);
      if (!made.ok()) std::abort();
      impl->adopt(made.MoveValue());
    }
  });
  return impl_->set_local();
}

void BarePeer::set_answer(const std::string& sdp) { impl_->set_remote(webrtc::SdpType::kAnswer, sdp); }

std::string BarePeer::answer(const std::string& offer_sdp) {
  // With a remote offer in place, the stack's own choice of local description is an answer;
  // without it, set_local would produce another offer.
  impl_->set_remote(webrtc::SdpType::kOffer, offer_sdp);
  return impl_->set_local();
}

void BarePeer::add_candidate(const std::string& line, const std::string& media_id) {
  impl_->call([&, impl = impl_.get()] {
    std::unique_ptr<webrtc::IceCandidateInterface> c(
        webrtc::CreateIceCandidate(media_id, 0, line, nullptr));
    // A line that does not parse is skipped, and the result of adding a good one is ignored; a
    // test notices only through channels that never open.
    if (c) impl->pc->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
  });
}

std::vector<std::pair<std::string, std::string>> BarePeer::candidates(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // When the limit passes first, the candidates found so far are returned. Once gathering has
  // completed, later calls return at once.
  impl_->cv.wait_for(lock, limit, [&] { return impl_->gathered; });
  return impl_->candidates;
}

bool BarePeer::wait_open(const std::string& label, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->channels[label].open; });
}

// False when the label has no channel here or when the stack refuses the message.
bool BarePeer::send(const std::string& label, std::span<const std::uint8_t> bytes, bool binary) {
  return impl_->call([&, impl = impl_.get()] {
    auto it = impl->by_label.find(label);
    if (it == impl->by_label.end()) return false;
    return it->second->dc()->Send(
        webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), binary));
  });
}

std::optional<BarePeer::Received> BarePeer::next_message(const std::string& label,
                                                         std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // The reference survives the wait, which releases the mutex: map entries do not move when others
  // are added, and none is erased.
  auto& st = impl_->channels[label];
  if (!impl_->cv.wait_for(lock, limit, [&] { return !st.messages.empty(); })) return std::nullopt;
  auto m = std::move(st.messages.front());
  st.messages.pop_front();
  return m;
}

void BarePeer::echo(const std::string& label) {
  // One label at a time: a later call moves the echo to the new label. The change is made on the
  // signaling thread, which owns the field.
  impl_->call([&, impl = impl_.get()] { impl->echo_label = label; });
}

void BarePeer::count_only(const std::string& label) {
  std::lock_guard lock(impl_->mu);
  // Messages already queued stay until they are taken or wait_received_bytes clears them.
  impl_->channels[label].count_only = true;
}

// Returns after the first fill of the buffer, not after the whole total; the rest follows as the
// buffer drains. An unknown label is ignored.
void BarePeer::pump(const std::string& label, std::size_t size, std::uint64_t total) {
  impl_->call([&, impl = impl_.get()] {
    auto it = impl->by_label.find(label);
    if (it != impl->by_label.end()) it->second->start_pump(size, total);
  });
}

bool BarePeer::wait_received_bytes(const std::string& label, std::uint64_t total,
                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  auto& st = impl_->channels[label];
  if (!impl_->cv.wait_for(lock, limit, [&] { return st.bytes >= total; })) return false;
  // Only the awaited amount is taken off, so a surplus counts towards the next wait: 1500 bytes
  // received and 1000 awaited leave 500. A wait that times out takes nothing.
  st.bytes -= total;
  st.messages.clear();
  return true;
}

std::optional<BarePair> connect_bare_pair(NativeStack& stack,
                                          const std::vector<BarePeer::ChannelSpec>& channels,
                                          std::chrono::milliseconds limit) {
  return connect_bare_pair(stack, stack, channels, limit);
}

std::optional<BarePair> connect_bare_pair(NativeStack& offerer_stack, NativeStack& answerer_stack,
                                          const std::vector<BarePeer::ChannelSpec>& channels,
                                          std::chrono::milliseconds limit) {
  BarePair pair{std::make_unique<BarePeer>(offerer_stack), std::make_unique<BarePeer>(answerer_stack)};
  auto offer = pair.offerer->offer(channels);
  auto answer = pair.answerer->answer(offer);
  pair.offerer->set_answer(answer);
  // Both sides have their remote description by now, which the stack needs before it accepts
  // candidates. Each call waits for gathering to end, so the lists are complete unless the limit
  // passes.
  for (auto& [line, mid] : pair.offerer->candidates(limit)) pair.answerer->add_candidate(line, mid);
  for (auto& [line, mid] : pair.answerer->candidates(limit)) pair.offerer->add_candidate(line, mid);
  for (const auto& spec : channels) {
    // The limit applies to each wait separately, so with two channels the gathering and opening
    // waits can add up to six times the limit. Giving up destroys both peers, which closes them.
    if (!pair.offerer->wait_open(spec.label, limit) || !pair.answerer->wait_open(spec.label, limit)) {
      return std::nullopt;
    }
  }
  return pair;
}

}  // namespace virtualdesktop::peer::testing
