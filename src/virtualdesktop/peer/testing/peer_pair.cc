#include "virtualdesktop/peer/testing/peer_pair.h"

#include "base/race.h"

namespace virtualdesktop::peer::testing {

namespace {

base::Task<void> relay(base::Receiver<PeerConnectionEvent> from, NativePeerConnection to,
                       SdpRewrite rewrite, std::shared_ptr<SignalRecord> record,
                       base::Sender<PeerConnectionEvent> out) {
  while (auto e = co_await from.recv()) {
    if (auto* d = std::get_if<PeerConnectionEvent::LocalDescription>(&e->kind)) {
      {
        std::lock_guard lock(record->mu);
        record->local_sdp = d->sdp;
      }
      (void)to.set_remote_description(rewrite ? rewrite(d->sdp) : d->sdp, d->is_offer);
    } else if (auto* c = std::get_if<PeerConnectionEvent::CandidateGathered>(&e->kind)) {
      {
        std::lock_guard lock(record->mu);
        record->candidates.push_back(c->candidate);
        if (record->candidates_complete) record->candidate_after_complete = true;
      }
      (void)to.add_remote_candidate(c->candidate, c->media_id);
    } else if (is<PeerConnectionEvent::CandidatesGathered>(*e)) {
      std::lock_guard lock(record->mu);
      record->candidates_complete = true;
    }
    out.send_now(std::move(*e));
  }
}

}  // namespace

base::Result<ConnectedPair, NativeError> connect_pair(const base::Executor& executor,
                                                      const NativePeerConnector& connector,
                                                      PairOptions options) {
  auto offerer = connector.create(executor, true, options.config);
  if (!offerer) return base::make_unexpected(offerer.error());
  auto answerer = connector.create(executor, false, options.config);
  if (!answerer) return base::make_unexpected(answerer.error());

  ConnectedPair pair{
      PairEnd{offerer->connection, {}, std::make_shared<SignalRecord>()},
      PairEnd{answerer->connection, {}, std::make_shared<SignalRecord>()},
      {}};
  auto [otx, orx] = base::unbounded<PeerConnectionEvent>();
  auto [atx, arx] = base::unbounded<PeerConnectionEvent>();
  pair.offerer.events = std::move(orx);
  pair.answerer.events = std::move(arx);
  pair.relays.push_back(base::spawn(
      executor, relay(std::move(offerer->events), answerer->connection,
                      std::move(options.rewrite_offer), pair.offerer.signals, std::move(otx))));
  pair.relays.push_back(base::spawn(
      executor, relay(std::move(answerer->events), offerer->connection,
                      std::move(options.rewrite_answer), pair.answerer.signals, std::move(atx))));
  return pair;
}

base::Task<std::optional<PeerConnectionEvent>> next_event(base::Receiver<PeerConnectionEvent>& events,
                                                          EventTest test,
                                                          std::chrono::milliseconds limit) {
  auto find = [](base::Receiver<PeerConnectionEvent>& events,
                 EventTest test) -> base::Task<std::optional<PeerConnectionEvent>> {
    while (auto e = co_await events.recv()) {
      if (test(*e)) co_return std::move(*e);
    }
    co_return std::nullopt;
  };
  auto r = co_await base::timeout(limit, find(events, std::move(test)));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

base::Task<bool> all_lanes_open(base::Receiver<PeerConnectionEvent>& events,
                                std::chrono::milliseconds limit) {
  std::size_t open = 0;
  std::vector<bool> seen(kLaneCount, false);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (open < kLaneCount) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    auto e = co_await next_event(
        events,
        [](const PeerConnectionEvent& e) {
          return is<PeerConnectionEvent::LaneOpen>(e) || is<PeerConnectionEvent::Failed>(e);
        },
        left);
    if (!e) co_return false;
    auto* lane = std::get_if<PeerConnectionEvent::LaneOpen>(&e->kind);
    if (!lane) co_return false;
    if (!seen.at(lane->lane)) {
      seen[lane->lane] = true;
      ++open;
    }
  }
  co_return true;
}

std::string with_wrong_fingerprint(std::string sdp) {
  constexpr std::string_view kLine = "a=fingerprint:sha-256 ";
  auto at = sdp.find(kLine);
  if (at == std::string::npos) return sdp;
  at += kLine.size();
  sdp[at] = sdp[at] == '0' ? '1' : '0';
  return sdp;
}

base::Bytes pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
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
