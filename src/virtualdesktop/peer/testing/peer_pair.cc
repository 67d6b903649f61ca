/*
 * Joins two native peer connections inside one process and lets tests wait on what they report. A
 * relay coroutine per end reads its connection's events, records descriptions and candidates,
 * hands them to the other connection, then passes the event on to the queue the test reads. The
 * waiting helpers consume that queue, so an event skipped by one is gone for the next.
 */
#include "virtualdesktop/peer/testing/peer_pair.h"

#include "base/race.h"

namespace virtualdesktop::peer::testing {

namespace {

// Parameters are taken by value so that the coroutine frame owns them after relay_signals has
// returned.
base::Task<void> relay(base::Receiver<PeerConnectionEvent> from, SignalHandler on_signal,
                       std::shared_ptr<SignalRecord> record, base::Sender<PeerConnectionEvent> out) {
  while (auto e = co_await from.recv()) {
    if (auto* d = std::get_if<PeerConnectionEvent::LocalDescription>(&e->kind)) {
      {
        std::lock_guard lock(record->mu);
        record->local_sdp = d->sdp;
      }
      // The lock is released first, so a handler may take record->mu itself without deadlocking.
      on_signal(*e);
    } else if (auto* c = std::get_if<PeerConnectionEvent::CandidateGathered>(&e->kind)) {
      {
        std::lock_guard lock(record->mu);
        record->candidates.push_back(c->candidate);
        if (record->candidates_complete) record->candidate_after_complete = true;
      }
      on_signal(*e);
    } else if (is<PeerConnectionEvent::CandidatesGathered>(*e)) {
      std::lock_guard lock(record->mu);
      record->candidates_complete = true;
    }
    // Sent last, so a test that sees an event here knows its signal was already recorded and
    // handed over; d and c also point into e, which must not be moved from before they are used.
    out.send_now(std::move(*e));
  }
}

SignalHandler forward_to(NativePeerConnection to, SdpRewrite rewrite) {
  // An empty rewrite passes the description on unchanged. The relay recorded the text before
  // calling this, so local_sdp holds the unrewritten form. Both results are dropped: a refusal is
  // not reported from here.
  return [to = std::move(to), rewrite = std::move(rewrite)](const PeerConnectionEvent& e) {
    if (auto* d = std::get_if<PeerConnectionEvent::LocalDescription>(&e.kind)) {
      (void)to.set_remote_description(rewrite ? rewrite(d->sdp) : d->sdp, d->is_offer);
    } else if (auto* c = std::get_if<PeerConnectionEvent::CandidateGathered>(&e.kind)) {
      (void)to.add_remote_candidate(c->candidate, c->media_id);
    }
  };
}

}  // namespace

base::Result<ConnectedPair, NativeError> connect_pair(const base::Executor& executor,
                                                      const NativePeerConnector& connector,
                                                      PairOptions options) {
  return connect_pair(executor, connector, connector, std::move(options));
}

base::Result<ConnectedPair, NativeError> connect_pair(const base::Executor& executor,
                                                      const NativePeerConnector& offering,
                                                      const NativePeerConnector& answering,
                                                      PairOptions options) {
  auto offerer = offering.create(executor, true, options.config);
  if (!offerer) return base::make_unexpected(offerer.error());
  auto answerer = answering.create(executor, false, options.config);
  if (!answerer) return base::make_unexpected(answerer.error());

  // Both connections must exist before either relay starts, since each handler carries the
  // opposite end's connection.
  auto o = relay_signals(executor, std::move(offerer->events),
                         forward_to(answerer->connection, std::move(options.rewrite_offer)));
  auto a = relay_signals(executor, std::move(answerer->events),
                         forward_to(offerer->connection, std::move(options.rewrite_answer)));
  ConnectedPair pair{PairEnd{offerer->connection, std::move(o.events), o.signals},
                     PairEnd{answerer->connection, std::move(a.events), a.signals},
                     {}};
  pair.relays.push_back(std::move(o.relay));
  pair.relays.push_back(std::move(a.relay));
  return pair;
}

RelayedEvents relay_signals(const base::Executor& executor,
                            base::Receiver<PeerConnectionEvent> events, SignalHandler on_signal) {
  auto [tx, rx] = base::unbounded<PeerConnectionEvent>();
  auto record = std::make_shared<SignalRecord>();
  auto handle =
      base::spawn(executor, relay(std::move(events), std::move(on_signal), record, std::move(tx)));
  return RelayedEvents{std::move(rx), std::move(record), std::move(handle)};
}

base::Task<std::optional<PeerConnectionEvent>> next_event(base::Receiver<PeerConnectionEvent>& events,
                                                          EventTest test,
                                                          std::chrono::milliseconds limit) {
  // Queue and test are parameters, not captures: a coroutine frame keeps its parameters, but not
  // the lambda object.
  auto find = [](base::Receiver<PeerConnectionEvent>& events,
                 EventTest test) -> base::Task<std::optional<PeerConnectionEvent>> {
    while (auto e = co_await events.recv()) {
      if (test(*e)) co_return std::move(*e);
    }
    co_return std::nullopt;
  };
  auto r = co_await base::timeout(limit, find(events, std::move(test)));
  // An empty r means the limit passed; a present r may still hold nullopt, when the queue ended
  // first.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

base::Task<bool> all_lanes_open(base::Receiver<PeerConnectionEvent>& events,
                                std::chrono::milliseconds limit) {
  std::size_t open = 0;
  std::vector<bool> seen(kLaneCount, false);
  // One deadline bounds the whole wait: with a limit of 5000 ms and 1200 ms spent, the next event
  // may take 3800 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (open < kLaneCount) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    auto e = co_await next_event(
        events,
        [](const PeerConnectionEvent& e) {
          // Failed passes the test too, so a failure ends the wait at once instead of using up the
          // limit.
          return is<PeerConnectionEvent::LaneOpen>(e) || is<PeerConnectionEvent::Failed>(e);
        },
        left);
    if (!e) co_return false;
    auto* lane = std::get_if<PeerConnectionEvent::LaneOpen>(&e->kind);
    if (!lane) co_return false;
    // A lane reported twice counts once, and at() throws for a lane number of kLaneCount or more.
    if (!seen.at(lane->lane)) {
      seen[lane->lane] = true;
      ++open;
    }
  }
  co_return true;
}

base::Task<bool> ends_within(base::Receiver<PeerConnectionEvent>& events,
                             std::chrono::milliseconds limit) {
  auto drain = [](base::Receiver<PeerConnectionEvent>& events) -> base::Task<void> {
    while (co_await events.recv()) {
    }
  };
  auto r = co_await base::timeout(limit, drain(events));
  co_return r.has_value();
}

std::string with_wrong_fingerprint(std::string sdp) {
  constexpr std::string_view kLine = "a=fingerprint:sha-256 ";
  auto at = sdp.find(kLine);
  if (at == std::string::npos) return sdp;
  at += kLine.size();
  // The new digit always differs from the old: AB becomes 0B, and 0B becomes 1B, with the length
  // unchanged.
  sdp[at] = sdp[at] == '0' ? '1' : '0';
  return sdp;
}

base::Bytes pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  // An xorshift generator, so the same seed gives the same bytes. The + 1 keeps seed 0 off the
  // state 0, which would stay 0: it starts at 1, becomes 270369 and yields 0x21 as its first byte.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return base::Bytes::from_vector(std::move(v));
}

}  // namespace virtualdesktop::peer::testing
