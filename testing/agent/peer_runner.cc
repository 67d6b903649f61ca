/*
 * Runs one peer connection from its first event to its end. Two small tasks merge native events
 * and the relay's inputs into one queue, and a single loop handles them one at a time, so the
 * greeting state needs no lock. Handlers return a PeerEnd to stop the loop or nothing to go on.
 * Once the greeting is complete, the lanes are installed as a path of the transport connection and
 * later packets go there. Cleanup happens in one place, after the loop.
 */
#include "testing/agent/peer_runner.h"

#include <deque>
#include <utility>

#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/transport/path.h"

namespace norla::testing::agent {

namespace {

namespace transport = virtualdesktop::transport;
using E = PeerConnectionEvent;
constexpr std::string_view kLog = "norla_testing::agent";
// The longest wait for the peer to react to a Close.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// The lanes of a native peer connection as a path's sink.
class NativeLaneSink final : public transport::LaneSink {
 public:
  explicit NativeLaneSink(NativePeerConnection native) : native_(std::move(native)) {}
  base::Result<Offer, transport::TransportError> queue_lane_packet(std::size_t lane,
                                                                   const base::Bytes& packet) override {
    auto r = native_.send(lane, packet);
    // A failed send means the connection is gone, while a false result only means the lane is
    // full; the path is woken by a later PathWake event.
    if (!r) return base::make_unexpected(transport::TransportError::webrtc("peer connection closed"));
    return *r ? Offer::queued : Offer::full;
  }

 private:
  NativePeerConnection native_;
};

// Marks the end of the native events. The merged queue does not close by itself then, because
// pump_inputs() may still hold a sender, and the loop would wait on.
struct EventsEnded {};
using Input = std::variant<E, PeerInput, EventsEnded>;

base::Task<void> pump_events(base::Receiver<E> events, base::Sender<Input> to) {
  while (auto e = co_await events.recv()) (void)to.send_now(Input(std::move(*e)));
  (void)to.send_now(Input(EventsEnded{}));
}

// Sends no marker at its end: the link carries on without further inputs.
base::Task<void> pump_inputs(base::Receiver<PeerInput> inputs, base::Sender<Input> to) {
  while (auto i = co_await inputs.recv()) (void)to.send_now(Input(std::move(*i)));
}

// Good for a single run, since run() moves the receivers out of link_.
class Runner {
 public:
  Runner(PeerLink link, PeerHooks hooks) : link_(std::move(link)), hooks_(std::move(hooks)) {}

  base::Task<PeerEnd> run() {
    auto [tx, rx] = base::unbounded<Input>();
    auto executor = co_await base::asio::this_coro::executor;
    auto events = base::spawn(executor, pump_events(std::move(link_.events), tx));
    // The last sender is moved into this task, so run() itself does not keep the queue open.
    auto inputs = base::spawn(executor, pump_inputs(std::move(link_.inputs), std::move(tx)));
    PeerEnd end;
    while (auto input = co_await rx.recv()) {
      std::optional<PeerEnd> done;
      if (auto* e = std::get_if<E>(&*input)) {
        done = handle_event(*e);
      } else if (auto* in = std::get_if<PeerInput>(&*input)) {
        done = handle_input(*in);
      } else {
        done = PeerEnd{PeerEnd::Kind::ended, {}, {}, false};
      }
      if (done) {
        end = std::move(*done);
        break;
      }
    }
    // Only a failed greeting is announced to the peer. If the Close could not be queued, there is
    // nothing to wait for.
    if (end.kind == PeerEnd::Kind::greeting_failed && send_close(end.error->text)) {
      // Give the Close time to leave: the peer ends the peer connection when
      // it reads it; closing at once would lose it.
      (void)co_await base::timeout(kCloseGrace, drain(rx));
    }
    // Handlers fill in false; the real value is set here for every kind of end.
    end.greeted = greeted_;
    // path_ is set only for an installed path, so the connection hears of a loss just for a path
    // it accepted.
    if (path_) link_.connection->path_lost(path_->epoch());
    link_.native.close();
    co_return end;
  }

 private:
  static PeerEnd failure(GreetingError e) { return PeerEnd{PeerEnd::Kind::greeting_failed, e, {}, false}; }

  // True only if the binding lane took the packet; a closed or full lane gives false.
  bool send_close(std::string_view text) {
    tv1::Packet p;
    auto& close = p.set_close();
    close.status.emplace();
    close.status->code = kGreetingRefusedCode;
    close.status->message = std::string(text);
    auto sent = link_.native.send(virtualdesktop::peer::kBindingLane, p.encode());
    return sent && *sent;
  }

  // Until the peer connection fails or its events end.
  static base::Task<void> drain(base::Receiver<Input>& rx) {
    while (auto input = co_await rx.recv()) {
      if (std::holds_alternative<EventsEnded>(*input)) co_return;
      if (auto* e = std::get_if<E>(&*input); e && std::holds_alternative<E::Failed>(e->kind)) co_return;
    }
  }

  std::optional<PeerEnd> send_hellos(Hellos hellos) {
    // The hook may replace the hellos before they are sent.
    if (hooks_.shape_hellos) hellos = hooks_.shape_hellos(std::move(hellos));
    for (auto& h : hellos) {
      tv1::Packet p;
      p.set_hello(std::move(h));
      auto sent = link_.native.send(virtualdesktop::peer::kBindingLane, p.encode());
      // Hellos are not queued for another try, so a full lane ends the greeting.
      if (!sent || !*sent) return failure({GreetingError::Kind::malformed, "binding data channel full"});
    }
    return std::nullopt;
  }

  // The common tail of greeting changes: an error ends the link, new hellos are sent, and then
  // completion is tested, as any change may have been the last one needed.
  std::optional<PeerEnd> step(base::Result<Hellos, GreetingError> s) {
    if (!s) return failure(s.error());
    if (auto r = send_hellos(std::move(*s))) return r;
    return maybe_complete();
  }

  std::optional<PeerEnd> handle_input(const PeerInput& in) {
    auto& g = link_.greeting;
    if (auto* a = std::get_if<VerifiedPeerAuthorization>(&in)) return step(accept_peer_authorization(g, *a));
    // With the remote fingerprint recorded, hellos that were waiting for it may now be due.
    if (auto r = set_remote_fingerprint(g, std::get<RemoteFingerprint>(in).fingerprint); !r) return failure(r.error());
    return step(outgoing_hellos(g));
  }

  std::optional<PeerEnd> handle_event(const E& event) {
    return std::visit([&](const auto& e) { return on(e); }, event.kind);
  }

  // The description is signalled first so that the relay can start on the offer. The attestation
  // comes after the fingerprint because it is signed over it.
  std::optional<PeerEnd> on(const E::LocalDescription& d) {
    if (hooks_.on_signal) hooks_.on_signal(E{d});
    auto fp = virtualdesktop::peer::sdp_fingerprint(d.sdp);
    if (!fp) return failure(fp.error());
    if (auto r = step(set_local_fingerprint(link_.greeting, *fp))) return r;
    auto att = hooks_.attest(*fp);
    if (!att) return failure(att.error());
    return step(set_local_attestation(link_.greeting, *att));
  }
  std::optional<PeerEnd> on(const E::CandidateGathered& c) {
    if (hooks_.on_signal) hooks_.on_signal(E{c});
    return std::nullopt;
  }
  std::optional<PeerEnd> on(const E::CandidatesGathered& c) {
    if (hooks_.on_signal) hooks_.on_signal(E{c});
    return std::nullopt;
  }
  std::optional<PeerEnd> on(const E::LaneOpen& l) {
    // Lanes outside the greeting's list are not recorded. An opened lane can be what a pending
    // hello was waiting for.
    if (l.lane < link_.greeting.lane_open.size()) link_.greeting.lane_open[l.lane] = true;
    return step(outgoing_hellos(link_.greeting));
  }
  std::optional<PeerEnd> on(const E::PathWake&) {
    if (path_) path_->wake();
    return std::nullopt;
  }
  // Only logged: the link ends through Failed or the end of the events, not through one closed
  // lane.
  std::optional<PeerEnd> on(const E::LaneClosed& l) {
    base::log::debug(kLog, "data channel closed", {{"index", l.lane}});
    return std::nullopt;
  }
  std::optional<PeerEnd> on(const E::Failed& f) { return PeerEnd{PeerEnd::Kind::failed, {}, f.reason, false}; }

  // Hello and Close are taken from the binding lane alone and handled here. Other packets go to
  // the connection after the greeting or are held until then.
  std::optional<PeerEnd> on(const E::Message& m) {
    auto packet = tv1::Packet::decode(m.bytes);
    if (!packet) return failure({GreetingError::Kind::malformed, "packet"});
    const bool binding = m.lane == virtualdesktop::peer::kBindingLane;
    if (binding && packet->has_hello()) {
      const auto& hello = *packet->hello();
      // Without an epoch of its own yet, the greeting would take the peer's, so the connection has
      // to accept that one first.
      if (!link_.greeting.epoch) {
        if (!link_.connection->check_path_state(hello.epoch)) return failure({GreetingError::Kind::malformed, "epoch"});
      }
      return step(verify_peer_hello(link_.greeting, hello));
    }
    if (binding && packet->has_close()) {
      const auto& status = packet->close()->status;
      std::string message = status ? status->message : std::string();
      base::log::info(kLog, "peer closed the PeerConnection",
                      {{"code", status ? status->code : 0}, {"message", message}});
      return PeerEnd{PeerEnd::Kind::peer_closed, {}, std::move(message), false};
    }
    if (binding && packet->has_authorization()) {
      // The stand-in's authorizations come from the service stand-in itself.
      return std::nullopt;
    }
    if (greeted_) {
      link_.connection->receive_packet(path_->epoch(), m.lane, std::move(*packet));
      return std::nullopt;
    }
    // The peer may complete the greeting before this side does and send data at once, so early
    // packets on other lanes are kept, up to kMaxEarlyPackets.
    if (binding || early_.size() >= kMaxEarlyPackets) {
      return failure({GreetingError::Kind::malformed, "data before greeting"});
    }
    early_.emplace_back(m.lane, std::move(*packet));
    return std::nullopt;
  }

  // Runs after each successful step; greeted_ makes sure the path is installed just once.
  std::optional<PeerEnd> maybe_complete() {
    if (greeted_ || !link_.greeting.complete()) return std::nullopt;
    const auto& peer = *link_.greeting.peer_hello;
    const auto epoch = *link_.greeting.epoch;
    path_ = std::make_shared<transport::LanePath>(std::make_shared<NativeLaneSink>(link_.native), epoch);
    auto installed = link_.connection->install_path(
        path_, transport::PeerLimits{peer.max_message_size, peer.initial_max_data, peer.max_datagram_size},
        peer.instance_id);
    if (!installed) {
      base::log::info(kLog, "path refused", {{"error", installed.error().text()}});
      // Cleared so that run() does not report a loss for a path that was never installed.
      path_.reset();
      return failure({GreetingError::Kind::refused, "epoch"});
    }
    greeted_ = true;
    // Held packets are delivered in arrival order, after the path is installed and before
    // on_greeted fires.
    for (auto& [lane, packet] : std::exchange(early_, {})) {
      link_.connection->receive_packet(epoch, lane, std::move(packet));
    }
    if (hooks_.on_greeted) hooks_.on_greeted(epoch);
    return std::nullopt;
  }

  PeerLink link_;
  PeerHooks hooks_;
  bool greeted_ = false;
  std::shared_ptr<transport::LanePath> path_;
  std::deque<std::pair<std::size_t, tv1::Packet>> early_;
};

}  // namespace

base::Task<PeerEnd> run_peer_link(PeerLink link, PeerHooks hooks) {
  // The runner lives in this coroutine's frame, so it stays valid while run() is suspended.
  Runner runner(std::move(link), std::move(hooks));
  co_return co_await runner.run();
}

}  // namespace norla::testing::agent
