/*
 * Passes bytes between two link objects in memory. A send is recorded under the sender's lock,
 * then emitted as a message event into the peer's queue, where the peer's owner reads it. Each
 * link has one mutex over its flags, records and event sender. Closing is final, since nothing
 * sets closed_ back to false.
 */
#include "virtualdesktop/peer/link/testing/fake_link.h"

#include <cstdio>

namespace virtualdesktop::peer::testing {

FakeLink::Made FakeLink::create() {
  auto [tx, rx] = base::unbounded<PeerConnectionEvent>();
  auto link = std::make_shared<FakeLink>();
  link->events_ = std::move(tx);
  return {std::move(link), std::move(rx)};
}

std::pair<FakeLink::Made, FakeLink::Made> FakeLink::pair() {
  auto a = create();
  auto b = create();
  // Each link refers to the other weakly, because strong pointers both ways would form a cycle
  // that keeps both alive. Once one end is destroyed, a send on the other still returns true and
  // is recorded, but reaches nobody.
  a.link->peer_ = b.link;
  b.link->peer_ = a.link;
  return {std::move(a), std::move(b)};
}

base::Result<void, NativeClosed> FakeLink::set_remote_description(const std::string& sdp, bool is_offer) {
  std::lock_guard lock(mu_);
  if (closed_) return base::make_unexpected(NativeClosed{});
  descriptions_.emplace_back(sdp, is_offer);
  return {};
}

base::Result<void, NativeClosed> FakeLink::add_remote_candidate(const std::string& candidate,
                                                                const std::string& media_id) {
  std::lock_guard lock(mu_);
  if (closed_) return base::make_unexpected(NativeClosed{});
  candidates_.emplace_back(candidate, media_id);
  return {};
}

base::Result<bool, NativeClosed> FakeLink::send(std::size_t lane, base::Bytes message) {
  std::shared_ptr<FakeLink> peer;
  {
    std::lock_guard lock(mu_);
    // Closed is tested before full, so a closed link reports NativeClosed even while set_full is
    // on. A lane number of kLaneCount or more gives that same error. A full link returns false and
    // records nothing.
    if (closed_ || lane >= kLaneCount) return base::make_unexpected(NativeClosed{});
    if (full_) return false;
    sent_.emplace_back(lane, message);
    peer = peer_.lock();
  }
  // Runs after mu_ is released, because emit takes the peer's mutex: two ends sending at once,
  // each holding its own lock, could deadlock. The record above took a copy, so the message can be
  // moved here.
  if (peer) peer->emit(PeerConnectionEvent::Message{lane, std::move(message)});
  return true;
}

void FakeLink::close() {
  // Declared outside the locked block so that the sender is destroyed only after mu_ is released.
  base::Sender<PeerConnectionEvent> events;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events = std::move(events_);
  }
  // Like the native layer, a closed link's event queue ends.
}

void FakeLink::emit(PeerConnectionEvent::Kind event) {
  std::lock_guard lock(mu_);
  if (!closed_ && events_) (void)events_.send_now(PeerConnectionEvent{std::move(event)});
}

void FakeLink::open_all_lanes() {
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) emit(PeerConnectionEvent::LaneOpen{lane});
}

void FakeLink::set_full(bool full) {
  std::lock_guard lock(mu_);
  full_ = full;
}

bool FakeLink::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::pair<std::string, bool>> FakeLink::descriptions() const {
  std::lock_guard lock(mu_);
  return descriptions_;
}

std::vector<std::pair<std::string, std::string>> FakeLink::candidates() const {
  std::lock_guard lock(mu_);
  return candidates_;
}

std::vector<tv1::Packet> FakeLink::sent(std::size_t lane) const {
  std::lock_guard lock(mu_);
  std::vector<tv1::Packet> out;
  for (const auto& [l, bytes] : sent_) {
    if (l != lane) continue;
    // Messages that don't decode are left out, so the result can be shorter than the number of
    // sends on the lane.
    auto p = tv1::Packet::decode(bytes);
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

std::string sdp_with_fingerprint(std::uint8_t fill) {
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  sdp += "a=fingerprint:sha-256 ";
  // Writes 32 two-digit groups with a colon after each but the last: a fill of 0xAB gives
  // "AB:AB:...:AB", 95 characters. The buffer's four bytes hold two digits, the colon and the
  // terminator.
  for (int i = 0; i < 32; ++i) {
    char group[4];
    std::snprintf(group, sizeof group, i == 31 ? "%02X" : "%02X:", fill);
    sdp += group;
  }
  sdp += "\r\na=mid:0\r\na=sctp-port:5000\r\n";
  return sdp;
}

DtlsFingerprint fingerprint_of(std::uint8_t fill) {
  DtlsFingerprint f;
  f.fill(fill);
  return f;
}

}  // namespace virtualdesktop::peer::testing
