// Arbitrary packets from the peer into one live connection, one after
// another: nothing may crash or trip a sanitizer, and after every packet the
// channel table, the peer's id runs, the receive windows and the continuity
// tables stay within their limits.
//
// Input: records of [lane byte][flags byte][length u16][packet bytes]. With
// flag bit 0 set, an envelope's sequence and origin epoch are made the next
// expected ones, so that the fuzzer reaches the channel logic behind the
// ordering checks.

#include <cstdint>
#include <map>
#include <vector>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/testing/bounds.h"
#include "virtualdesktop/transport/testing/recording.h"

using namespace virtualdesktop::transport;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::testing::TestRuntime rt;
  auto peer = testing::RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 1 << 16, 1100});
  std::vector<Channel> channels;
  if (auto c = peer.connection->open_channel("marquen.norla.virtualdesktop.input.v1")) channels.push_back(std::move(*c));
  if (auto c = peer.connection->open_channel("marquen.norla.portforward.v1.tcp")) channels.push_back(std::move(*c));
  std::map<std::uint64_t, std::uint64_t> next_seq;

  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::size_t lane = data[at] % kLaneCount;
    const std::uint8_t flags = data[at + 1];
    const std::size_t length = std::min<std::size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
    auto bytes = base::Bytes::copy_from(std::span(data + at + 4, length));
    at += 4 + length;
    auto packet = tv1::Packet::decode(bytes);
    if (!packet) continue;
    if ((flags & 1) != 0) {
      if (auto* env = std::get_if<tv1::Envelope>(&packet->packet)) {
        env->sequence = ++next_seq[env->channel_id];
        env->origin_epoch = 1;
      }
    }
    peer.inject(lane, std::move(*packet));
    // Take what the peer opened and read what arrives, as a session would.
    while (auto e = peer.events.try_recv()) {
      if (auto* in = std::get_if<IncomingChannel>(&*e)) {
        if ((flags & 2) != 0) {
          if (auto c = in->accept()) channels.push_back(std::move(*c));
        }
      }
    }
    for (auto& c : channels) {
      while (auto m = c.receiver().try_receive_message()) {
        if (!*m || !**m) break;
      }
      if ((flags & 4) != 0) (void)c.send_datagram(base::Bytes::copy_from(std::string_view("d")));
    }
    rt.run_until_idle();
    for (std::size_t l = 0; l < kLaneCount; ++l) (void)peer.sink->take(l);
    require(!testing::broken_connection_bound(*peer.connection));
  }
  channels.clear();
  rt.run_until_idle();
  return 0;
}
