#pragma once

// The greeting of one peer connection, for either end: the state that is fed
// the local fingerprint, the first PeerAuthorization, the local attestation,
// the lanes as they open and the peer's Hellos, and that yields the Hellos
// now due. The agent stand-in runs it in the agent role; the tests' driver
// runs it in the participant role against the agent.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/greeting_error.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/peer/sdp_text.h"

namespace norla::testing::agent {

namespace tv1 = ::marquen::norla::transport::v1;
using virtualdesktop::peer::DtlsFingerprint;
using virtualdesktop::peer::GreetingError;

using Key32 = std::array<std::uint8_t, 32>;
using Id16 = std::array<std::uint8_t, 16>;
using Signature64 = std::array<std::uint8_t, 64>;

// The attesting end, as the attestation message carries it.
enum class GreetingRole : std::uint8_t { participant = 1, agent = 2 };

// What the greeting needs of the first verified PeerAuthorization.
struct AuthorizationRecord {
  Id16 peer_connection_id{};
  DtlsFingerprint participant_fingerprint{};
  DtlsFingerprint agent_fingerprint{};
  Key32 authorization_sha256{};  // of the encoded PeerAuthorization bytes
};

struct LocalAttestation {
  Key32 public_key{};
  Signature64 signature{};
};

// What the peer's accepted Hello announced.
struct PeerHelloSummary {
  Key32 public_key{};
  Id16 instance_id{};
  std::uint64_t max_message_size = 0;
  std::uint64_t initial_max_data = 0;
  std::uint64_t max_datagram_size = 0;
};

inline constexpr std::uint32_t kHelloMaxMessageSize = 1048576;
inline constexpr std::uint64_t kHelloInitialMaxData = 65536;
inline constexpr std::uint32_t kHelloMaxDatagramSize = 1100;

struct GreetingScope {
  Id16 peer_connection_id{};
  std::uint64_t participant_id = 0;
  Id16 instance_id{};
  GreetingRole role = GreetingRole::agent;
  std::optional<std::uint64_t> epoch;  // the participant's is known up front
  std::optional<Key32> known_peer_key;
  Key32 challenge{};  // fresh random bytes
};

class Greeting {
 public:
  using Hellos = std::vector<tv1::Hello>;
  using Step = base::Result<Hellos, GreetingError>;

  explicit Greeting(GreetingScope scope) : scope_(scope) {}

  Step set_local_fingerprint(const DtlsFingerprint& fingerprint);
  // The peer's fingerprint as its description names it.
  Step set_remote_fingerprint(const DtlsFingerprint& fingerprint);
  Step accept_peer_authorization(const AuthorizationRecord& record);
  Hellos set_local_attestation(const LocalAttestation& attestation);
  Hellos lane_open(std::size_t lane);
  Step verify_peer_hello(const tv1::Hello& hello);

  // The greeting and then the answer, each once, when everything they carry
  // is known and the binding lane is open.
  Hellos outgoing_hellos();
  tv1::Hello build_hello(bool answer) const;

  // The peer's Hello was accepted, it answered our challenge, our answer went
  // out and every lane is open.
  bool complete() const;

  const std::optional<std::uint64_t>& epoch() const { return scope_.epoch; }
  const std::optional<PeerHelloSummary>& peer() const { return peer_; }
  const GreetingScope& scope() const { return scope_; }
  const std::optional<DtlsFingerprint>& local_fingerprint() const { return local_fingerprint_; }
  bool has_authorization() const { return authorization_.has_value(); }

 private:
  base::Result<void, GreetingError> check_fingerprints() const;

  GreetingScope scope_;
  std::optional<PeerHelloSummary> peer_;
  std::vector<tv1::Hello> buffered_;
  std::optional<AuthorizationRecord> authorization_;
  std::bitset<virtualdesktop::peer::kLaneCount> lanes_;
  std::optional<DtlsFingerprint> local_fingerprint_;
  std::optional<DtlsFingerprint> remote_fingerprint_;
  std::optional<LocalAttestation> attestation_;
  std::optional<Key32> peer_challenge_;
  bool greeting_sent_ = false;
  bool answer_sent_ = false;
  bool peer_answered_ = false;
};

}  // namespace norla::testing::agent
