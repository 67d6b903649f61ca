#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/transport/ring.h"
#include "virtualdesktop/transport/wire_packet.h"

namespace virtualdesktop::transport {

namespace tv1 = ::marquen::norla::transport::v1;

// A refusal of the continuity state: one of its fixed texts ("envelope gap",
// "owner lost", ...).
using Refusal = std::string_view;

enum class MigrationState : std::uint8_t {
  steady,
  awaiting_prepared,   // participant: Prepare sent
  awaiting_commit,     // answering side: Prepared sent
  awaiting_committed,  // participant: Commit sent
};

// One step of the two-phase migration, carried between the two ends through
// the service by the session participant.
enum class ContinuityStepKind : std::uint8_t { prepare = 0, prepared = 1, commit = 2, committed = 3 };

struct ContinuityStep {
  ContinuityStepKind kind = ContinuityStepKind::prepare;
  tv1::Checkpoint checkpoint;  // the sender's full checkpoint; its epoch is the step's
  friend bool operator==(const ContinuityStep&, const ContinuityStep&) = default;
};

// An admitted envelope to send on data channel `lane`.
struct OutgoingEnvelope {
  tv1::Envelope envelope;
  std::size_t lane = 0;
};

// What the continuity state asks the connection to send.
using ContinuityOutput = std::variant<ContinuityStep, OutgoingEnvelope>;

// Called with an envelope that arrived in order; a refusal closes the state.
class EnvelopeHandler {
 public:
  virtual std::optional<Refusal> handle(std::size_t lane, tv1::Envelope& envelope) = 0;

 protected:
  ~EnvelopeHandler() = default;
};

// Keeps every channel lossless and in order while the link underneath is
// replaced: outgoing envelopes are numbered and retained until the peer
// confirms them, incoming ones are taken strictly in sequence, and a
// migration re-sends everything unconfirmed on the new path. No lock and no
// waits of its own: it lives inside the connection's locked state.
class Continuity {
 public:
  static constexpr std::size_t kMaxChannels = 4096;  // senders, cursors, retired ranges, cursors per receipt

  Continuity(bool participant, base::Bytes instance_id);

  base::Result<std::optional<OutgoingEnvelope>, Refusal> admit_data(std::size_t lane, tv1::Envelope envelope,
                                                                    std::uint64_t budget);
  // A run of data envelopes of channel `id`: `data` cut into chunks of
  // `chunk` bytes (the last may be shorter), admitted in order while the
  // budget holds, as admit_data would admit them one by one. Refused as
  // admit_data refuses the first chunk; once one is admitted, a full budget
  // only ends the run.
  struct AdmittedRun {
    std::size_t bytes = 0;  // of `data`, from its start
    std::size_t lane = 0;   // where the channel's envelopes go
    // The envelopes admit_data would give to send now, as one run.
    std::optional<DataRun> to_send;
  };
  base::Result<AdmittedRun, Refusal> admit_data_run(std::size_t lane, std::uint64_t id, const base::Bytes& data,
                                                    std::size_t chunk, std::uint64_t budget);
  base::Result<void, Refusal> receive_envelope(std::uint64_t path_epoch, tv1::Envelope& envelope,
                                               std::size_t lane, EnvelopeHandler& handler);
  std::optional<tv1::Checkpoint> take_receipt();
  // Takes back a receipt that has been sent: its storage serves the next one.
  void recycle_receipt(tv1::Checkpoint&& receipt);
  base::Result<void, Refusal> check_checkpoint(const tv1::Checkpoint& checkpoint);
  base::Result<void, Refusal> apply_checkpoint(const tv1::Checkpoint& checkpoint, bool check_admission);
  base::Result<void, Refusal> retire(std::uint64_t id);
  void close();

  base::Result<std::vector<ContinuityOutput>, Refusal> start_migration();
  base::Result<std::vector<ContinuityOutput>, Refusal> apply_step(const ContinuityStep& step);
  // The full checkpoint of this side at `epoch`.
  tv1::Checkpoint checkpoint(std::uint64_t epoch) const;

  bool participant() const { return participant_; }
  bool closed() const { return closed_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t pending_epoch() const { return pending_epoch_; }
  MigrationState state() const { return state_; }
  bool steady() const { return state_ == MigrationState::steady; }
  bool path_lost() const { return path_lost_; }
  void set_path_lost() { path_lost_ = true; }
  // Binds the peer's instance id, or tells that another one is bound already.
  bool bind_peer_instance(const base::Bytes& id);
  std::uint64_t retained_bytes() const { return retained_bytes_; }
  bool is_retired(std::uint64_t id) const;

  // Test seam: the sizes of the tables the peer's packets make grow.
  struct SizesForTesting {
    std::size_t senders = 0, cursors = 0, to_acknowledge = 0, final_cursors = 0, retiring = 0, retired_ranges = 0;
    std::uint64_t retained_bytes = 0;
  };
  SizesForTesting sizes_for_testing() const {
    return {senders_.size(),  cursors_.size(), to_acknowledge_.size(),
            final_cursors_.size(), retiring_.size(), retired_[0].size() + retired_[1].size(),
            retained_bytes_};
  }

 private:
  // One retained envelope, or (with `chunk` set) the data envelopes of one
  // admitted run, kept as one entry: `envelope` has the first one's numbers
  // and the data of all of them, which are cut into `chunk` bytes each and
  // numbered on from the first.
  struct Retained {
    tv1::Envelope envelope;
    std::uint64_t size = 0;  // what its envelopes encode to, together
    std::size_t chunk = 0;

    std::uint64_t count() const;
    std::uint64_t last_sequence() const { return envelope.sequence + count() - 1; }
  };
  struct SendRecord {
    std::uint64_t last_sequence = 0;
    std::uint64_t acknowledged = 0;
    Ring<Retained> retained;  // in sequence order
    std::size_t lane = 0;
  };
  struct Range {
    std::uint64_t first;
    std::uint64_t last;
  };

  // The send record of a channel that may admit envelopes, made on its
  // first admission (then `created`).
  base::Result<std::map<std::uint64_t, SendRecord>::iterator, Refusal> sender_for(std::uint64_t id, std::size_t lane,
                                                                                    bool& created);
  base::Result<void, Refusal> finish_retirement(std::uint64_t id, bool force);
  ContinuityOutput remember_step(ContinuityStepKind kind, std::uint64_t epoch);
  std::vector<ContinuityOutput> complete_migration();

  bool participant_;
  base::Bytes instance_id_;
  std::optional<base::Bytes> peer_instance_id_;
  std::uint64_t epoch_ = 1;
  std::uint64_t pending_epoch_ = 0;
  MigrationState state_ = MigrationState::steady;
  std::optional<ContinuityStep> last_step_;
  std::optional<std::pair<std::uint64_t, ContinuityStep>> committed_reply_;
  std::map<std::uint64_t, SendRecord> senders_;
  std::map<std::uint64_t, std::uint64_t> cursors_;
  // The cursor of the channel whose envelope was taken last, while that
  // channel is not retired: the next envelope is mostly of the same channel.
  std::uint64_t recent_id_ = 0;
  std::uint64_t* recent_cursor_ = nullptr;
  std::vector<std::uint64_t> to_acknowledge_;  // ascending, without repeats
  std::deque<std::pair<std::uint64_t, std::uint64_t>> final_cursors_;
  std::set<std::uint64_t> retiring_;
  std::array<std::vector<Range>, 2> retired_;  // by parity
  std::uint64_t retained_bytes_ = 0;
  std::vector<std::uint64_t> scratch_;  // reused by check_checkpoint
  std::vector<tv1::ChannelCursor> spare_cursors_;  // of a sent receipt, for the next one
  bool path_lost_ = false;
  bool closed_ = false;
};

// The standalone codec of a checkpoint, for the migration steps the session
// participant carries through the service.
base::Bytes encode_checkpoint(const tv1::Checkpoint& checkpoint);

}  // namespace virtualdesktop::transport
