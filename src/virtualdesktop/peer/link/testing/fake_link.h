#pragma once

// Test support: native links in memory. What one end sends on a lane arrives
// at the other end as a message event on the same lane; descriptions,
// candidates and the close are recorded. Never linked into the program.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "virtualdesktop/peer/link/peer_connection.h"

namespace virtualdesktop::peer::testing {

class FakeLink final : public NativeLink {
 public:
  struct Made {
    std::shared_ptr<FakeLink> link;
    base::Receiver<PeerConnectionEvent> events;
  };
  static Made create();
  // Two links whose lanes are joined to each other.
  static std::pair<Made, Made> pair();

  base::Result<void, NativeClosed> set_remote_description(const std::string& sdp, bool is_offer) override;
  base::Result<void, NativeClosed> add_remote_candidate(const std::string& candidate,
                                                        const std::string& media_id) override;
  base::Result<bool, NativeClosed> send(std::size_t lane, base::Bytes message) override;
  void close() override;

  // Hands the owner an event as the native layer would.
  void emit(PeerConnectionEvent::Kind event);
  void open_all_lanes();
  // Fault switch: every send is refused as full.
  void set_full(bool full);

  bool closed() const;
  std::vector<std::pair<std::string, bool>> descriptions() const;
  std::vector<std::pair<std::string, std::string>> candidates() const;
  // The packets sent on a lane, decoded.
  std::vector<tv1::Packet> sent(std::size_t lane) const;

 private:
  mutable std::mutex mu_;
  base::Sender<PeerConnectionEvent> events_;
  std::weak_ptr<FakeLink> peer_;
  bool closed_ = false;
  bool full_ = false;
  std::vector<std::pair<std::string, bool>> descriptions_;
  std::vector<std::pair<std::string, std::string>> candidates_;
  std::vector<std::pair<std::size_t, base::Bytes>> sent_;
};

// A description text with one sha-256 fingerprint line of `fill` bytes.
std::string sdp_with_fingerprint(std::uint8_t fill);
DtlsFingerprint fingerprint_of(std::uint8_t fill);

}  // namespace virtualdesktop::peer::testing
