/*
 * Admission numbers each outgoing envelope on its channel and retains it until a cursor from the
 * peer, applied by apply_checkpoint, releases it. In the other direction receive_envelope advances
 * one cursor per channel, and take_receipt and checkpoint report those cursors to the peer. When
 * the link is replaced, the two ends go through prepare, prepared, commit and committed, each step
 * carrying a checkpoint, and what is still retained is then handed out again for the new path. A
 * peer's checkpoint has to pass check_checkpoint before apply_checkpoint, which relies on
 * well-formed ranges; apply_step does both itself.
 */
#include "virtualdesktop/transport/continuity.h"

#include <algorithm>
#include <limits>

#include "virtualdesktop/transport/wire_packet.h"

namespace virtualdesktop::transport {

namespace {

// The point at which sequences and epochs stop: one more would wrap to 0, a value the receiving
// side refuses.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

base::Result<void, Refusal> refuse(Refusal r) { return base::make_unexpected(r); }

// Keeps `ids` ascending and free of repeats. Kept in a vector, the channels to
// acknowledge cost no allocation per envelope: the same few come again and
// again, and the storage stays between receipts.
void insert_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (ids.empty() || ids.back() < id) {
    ids.push_back(id);
    return;
  }
  // The last id is at or above `id` here, so lower_bound lands on an element and `*it` needs no
  // test against end().
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (*it != id) ids.insert(it, id);
}

// Inline for the channel of the envelope before, mostly the one to add.
[[gnu::always_inline]] inline void add_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (!ids.empty() && ids.back() == id) return;
  insert_id(ids, id);
}

void remove_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it != ids.end() && *it == id) ids.erase(it);
}

}  // namespace

// Rounds up, so a shorter last chunk counts too: 1000 bytes in chunks of 300 give (1000 + 299) /
// 300 = 4. A `chunk` of 0 marks a single envelope.
std::uint64_t Continuity::Retained::count() const {
  if (chunk == 0) return 1;
  const auto* data = std::get_if<base::Bytes>(&envelope.body);
  return data ? (data->size() + chunk - 1) / chunk : 1;
}

Continuity::Continuity(bool participant, base::Bytes instance_id)
    : participant_(participant), instance_id_(std::move(instance_id)) {}

// The first id given is bound for good; later calls only compare with it.
bool Continuity::bind_peer_instance(const base::Bytes& id) {
  if (peer_instance_id_) return *peer_instance_id_ == id;
  peer_instance_id_ = base::Bytes::copy_from(id.span());
  return true;
}

// Ranges of one parity are ascending and disjoint, so one range can decide. With [2, 6] and [10,
// 10], id 8 finds [2, 6] as the last range starting at or below it and is not retired, as 8 > 6.
bool Continuity::is_retired(std::uint64_t id) const {
  const auto& list = retired_[id & 1];
  // The last range that starts at or below id.
  auto it = std::upper_bound(list.begin(), list.end(), id,
                             [](std::uint64_t v, const Range& r) { return v < r.first; });
  if (it == list.begin()) return false;
  --it;
  return id <= it->last;
}

base::Result<std::map<std::uint64_t, Continuity::SendRecord>::iterator, Refusal> Continuity::sender_for(
    std::uint64_t id, std::size_t lane, bool& created) {
  using R = base::Result<std::map<std::uint64_t, SendRecord>::iterator, Refusal>;
  created = false;
  if (closed_) return R(base::make_unexpected(Refusal("closed")));
  // A channel in retiring_ may still have its record, waiting for confirmations, but takes no new
  // envelopes; otherwise its retirement might not come to an end.
  if (id == 0 || is_retired(id) || retiring_.contains(id)) return R(base::make_unexpected(Refusal("channel")));
  auto it = senders_.find(id);
  // An existing record keeps its first lane, and is found before the channel budget is looked at:
  // a full table stops new channels, not known ones.
  if (it != senders_.end()) return it;
  if (senders_.size() >= kMaxChannels) return R(base::make_unexpected(Refusal("channel budget")));
  created = true;
  return senders_.emplace(id, SendRecord{0, 0, {}, lane}).first;
}

base::Result<std::optional<OutgoingEnvelope>, Refusal> Continuity::admit_data(std::size_t lane,
                                                                              tv1::Envelope envelope,
                                                                              std::uint64_t budget) {
  using R = base::Result<std::optional<OutgoingEnvelope>, Refusal>;
  bool created = false;
  auto it = sender_for(envelope.channel_id, lane, created);
  if (!it) return R(base::make_unexpected(it.error()));
  SendRecord& rec = (*it)->second;
  if (rec.last_sequence == kMax) return R(base::make_unexpected(Refusal("sequence overflow")));
  // Both numbers are set before the size is taken, as they are part of the encoding that counts
  // against the budget.
  envelope.sequence = rec.last_sequence + 1;
  envelope.origin_epoch = epoch_;
  const std::uint64_t size = envelope.encoded_len();
  if (retained_bytes_ + size > budget) {
    // A record made just for this envelope goes again, so that a refused admission does not use up
    // one of the kMaxChannels places.
    if (created) senders_.erase(*it);
    return R(base::make_unexpected(Refusal("budget")));
  }
  rec.last_sequence += 1;
  retained_bytes_ += size;
  const tv1::Envelope& kept = rec.retained.emplace_back(Retained{std::move(envelope), size, 0}).envelope;
  // An empty result is a success: the envelope is retained and goes out with complete_migration.
  if (state_ != MigrationState::steady || path_lost_) return R(std::nullopt);
  return R(tl::in_place, OutgoingEnvelope{kept, rec.lane});
}

// Walks the data chunk by chunk, counting each against the budget with the number it will have on
// the wire, then retains what was admitted as one entry. 1000 bytes in chunks of 300 take four
// sequences, the last for 100 bytes; if the budget ends after two, 600 bytes are admitted and the
// caller keeps the other 400.
base::Result<Continuity::AdmittedRun, Refusal> Continuity::admit_data_run(std::size_t lane, std::uint64_t id,
                                                                         const base::Bytes& data, std::size_t chunk,
                                                                         std::uint64_t budget) {
  using R = base::Result<AdmittedRun, Refusal>;
  bool created = false;
  auto it = sender_for(id, lane, created);
  if (!it) return R(base::make_unexpected(it.error()));
  SendRecord& rec = (*it)->second;
  const std::uint64_t first_sequence = rec.last_sequence + 1;
  std::size_t at = 0;
  std::uint64_t run_size = 0;
  while (at < data.size()) {
    const std::size_t n = std::min(chunk, data.size() - at);
    if (rec.last_sequence == kMax) {
      // Needs no clean-up of a new record, as that would start at sequence 0 and could not be at
      // its end here.
      if (at == 0) return R(base::make_unexpected(Refusal("sequence overflow")));
      break;
    }
    const std::uint64_t sequence = rec.last_sequence + 1;
    // Measured per chunk, since the length depends on the sequence; apply_checkpoint subtracts the
    // same figures when it releases part of the run.
    const std::uint64_t size = data_envelope_len(id, sequence, epoch_, n);
    if (retained_bytes_ + size > budget) {
      if (at != 0) break;
      if (created) senders_.erase(*it);
      return R(base::make_unexpected(Refusal("budget")));
    }
    rec.last_sequence = sequence;
    retained_bytes_ += size;
    run_size += size;
    at += n;
  }
  // The chunks admitted are retained together, sharing the run's bytes.
  if (at != 0) {
    // The entry carries the first chunk's sequence; count() and last_sequence() work out the rest
    // from the data size and `chunk`.
    Retained& kept = rec.retained.push_default();
    kept.envelope.channel_id = id;
    kept.envelope.sequence = first_sequence;
    kept.envelope.origin_epoch = epoch_;
    kept.envelope.set_data(data.slice(0, at));
    kept.size = run_size;
    kept.chunk = chunk;
  }
  AdmittedRun admitted{at, rec.lane, std::nullopt};
  // The same condition as in admit_data: in a migration or without a path the run is retained but
  // not given out.
  if (state_ == MigrationState::steady && !path_lost_) {
    admitted.to_send = DataRun{id, first_sequence, epoch_, data.slice(0, at), chunk};
  }
  return admitted;
}

// Returning success without calling the handler means the envelope was dropped. A drop for its
// epoch or for the migration state leaves the cursor alone and acknowledges nothing, so the peer
// still retains the envelope and sends it again after the migration.
base::Result<void, Refusal> Continuity::receive_envelope(std::uint64_t path_epoch, tv1::Envelope& envelope,
                                                         std::size_t lane, EnvelopeHandler& handler) {
  if (closed_) return refuse("closed");
  if (path_epoch > epoch_) return refuse("envelope epoch");
  // The origin epoch may be below the path's: an envelope sent again after a migration keeps the
  // epoch it was admitted in.
  if (envelope.origin_epoch == 0 || envelope.origin_epoch > path_epoch) return refuse("envelope epoch");
  if (path_epoch < epoch_) return {};
  switch (state_) {
    case MigrationState::steady:
      if (path_lost_) return {};
      break;
    // A checkpoint with this side's cursors has gone out already; dropping envelopes keeps the
    // cursors as that checkpoint states them.
    case MigrationState::awaiting_prepared:
    case MigrationState::awaiting_commit:
      return {};
    // epoch_ is the new one by now, and the peer may send on the new path as soon as it has
    // answered with Committed, so its envelopes can come before that step does. path_lost_ is not
    // tested, as it stays set until complete_migration.
    case MigrationState::awaiting_committed:
      break;
  }
  const std::uint64_t id = envelope.channel_id;
  const std::uint64_t seq = envelope.sequence;
  std::uint64_t* cursor = nullptr;
  // The pointer leads into a std::map node, which stays in place while other channels come and go;
  // finish_retirement and close reset it when its own node is erased.
  if (recent_cursor_ && id == recent_id_) {
    cursor = recent_cursor_;  // neither retired nor 0
  } else {
    if (is_retired(id)) return {};
    if (id == 0) return refuse("envelope");
    if (auto it = cursors_.find(id); it != cursors_.end()) cursor = &it->second;
  }
  if (seq == 0) return refuse("envelope");
  if (cursor) {
    if (seq <= *cursor) {
      // A repeat may mean that the peer did not get the receipt, so the cursor is reported once
      // more.
      add_id(to_acknowledge_, id);
      return {};
    }
    // The cursor is below `seq` here, so adding 1 cannot overflow.
    if (seq != *cursor + 1) return refuse("envelope gap");
  } else {
    // A channel without a cursor starts at 1. Its cursor is made after the handler has accepted
    // the envelope, so a refused one leaves no entry.
    if (seq != 1) return refuse("envelope gap");
    if (cursors_.size() >= kMaxChannels) return refuse("cursor budget");
  }
  // The handler runs before the cursor moves, so that a receipt confirms only what was handled. On
  // a refusal close() empties cursors_, and `cursor` must not be used after it.
  if (auto refusal = handler.handle(lane, envelope)) {
    close();
    return refuse(*refusal);
  }
  // The handler works on the connection's tables, not on this state, so the
  // cursor found above is still in place.
  if (!cursor) cursor = &cursors_[id];
  *cursor = seq;
  recent_id_ = id;
  recent_cursor_ = cursor;
  add_id(to_acknowledge_, id);
  return {};
}

// Reports the channels touched since the last receipt, each with its current cursor, then the
// final cursors of retired channels as far as there is room. It holds no retired ranges, which
// only a full checkpoint carries.
std::optional<tv1::Checkpoint> Continuity::take_receipt() {
  if (closed_ || path_lost_ || state_ != MigrationState::steady) return std::nullopt;
  if (to_acknowledge_.empty() && final_cursors_.empty()) return std::nullopt;
  tv1::Checkpoint receipt;
  receipt.epoch = epoch_;
  receipt.instance_id = instance_id_;
  // Takes over the storage of a recycled receipt; the clear() drops that receipt's cursors, which
  // would otherwise be sent again.
  receipt.cursors = std::move(spare_cursors_);
  receipt.cursors.clear();
  for (std::uint64_t id : to_acknowledge_) {
    if (auto it = cursors_.find(id); it != cursors_.end()) {
      receipt.cursors.push_back(tv1::ChannelCursor{id, it->second});
    }
  }
  to_acknowledge_.clear();
  // The peer's check_checkpoint refuses more than kMaxChannels cursors. With 4090 changed channels
  // there is room for 6, so of 10 final cursors 4 wait for the next receipt.
  const std::size_t room = receipt.cursors.size() >= kMaxChannels ? 0 : kMaxChannels - receipt.cursors.size();
  const std::size_t n = std::min(room, final_cursors_.size());
  for (std::size_t i = 0; i < n; ++i) {
    receipt.cursors.push_back(tv1::ChannelCursor{final_cursors_.front().first, final_cursors_.front().second});
    final_cursors_.pop_front();
  }
  return receipt;
}

void Continuity::recycle_receipt(tv1::Checkpoint&& receipt) {
  // A receipt holds at most kMaxChannels cursors, so what is kept is bounded.
  if (receipt.cursors.capacity() > spare_cursors_.capacity()) spare_cursors_ = std::move(receipt.cursors);
}

// Tests the form of a checkpoint without touching channels; what it changes is the scratch storage
// and, once all tests have passed, the binding to the peer's instance.
base::Result<void, Refusal> Continuity::check_checkpoint(const tv1::Checkpoint& cp) {
  if (cp.instance_id.size() != 16) return refuse("owner");
  if (peer_instance_id_ && *peer_instance_id_ != cp.instance_id) return refuse("owner lost");
  if (cp.epoch == 0 || cp.cursors.size() > kMaxChannels || cp.retired_ranges.size() > kMaxChannels) {
    return refuse("checkpoint");
  }
  scratch_.clear();
  for (const auto& c : cp.cursors) {
    if (c.channel_id == 0 || c.sequence == 0) return refuse("cursor");
    scratch_.push_back(c.channel_id);
  }
  std::sort(scratch_.begin(), scratch_.end());
  // After sorting, a channel named twice stands next to itself.
  if (std::adjacent_find(scratch_.begin(), scratch_.end()) != scratch_.end()) return refuse("cursor");
  std::vector<tv1::RetiredRange> ranges = cp.retired_ranges;
  std::stable_sort(ranges.begin(), ranges.end(), [](const tv1::RetiredRange& a, const tv1::RetiredRange& b) {
    return a.first_channel_id < b.first_channel_id;
  });
  // The end of the last range seen, per parity. Starting at 0 lets a first range begin at 1; after
  // [1, 5] a range [5, 9] is refused, as 5 <= 5, while [7, 9] passes.
  std::array<std::uint64_t, 2> previous{0, 0};
  for (const auto& r : ranges) {
    const std::uint64_t first = r.first_channel_id;
    const std::uint64_t last = r.last_channel_id;
    if (first == 0 || first > last || (first & 1) != (last & 1) || first <= previous[first & 1]) {
      return refuse("retired range");
    }
    previous[first & 1] = last;
  }
  if (!peer_instance_id_) peer_instance_id_ = base::Bytes::copy_from(cp.instance_id.span());
  return {};
}

base::Result<void, Refusal> Continuity::apply_checkpoint(const tv1::Checkpoint& cp, bool check_admission) {
  // Peer retirements: only channels this side asked to retire may be retired
  // by the peer.
  std::array<std::vector<Range>, 2> peer_ranges;
  for (const auto& r : cp.retired_ranges) {
    peer_ranges[r.first_channel_id & 1].push_back(Range{r.first_channel_id, r.last_channel_id});
  }
  for (auto& list : peer_ranges) {
    std::sort(list.begin(), list.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  }
  auto in_peer_ranges = [&](std::uint64_t id) {
    const auto& list = peer_ranges[id & 1];
    auto it = std::upper_bound(list.begin(), list.end(), id,
                               [](std::uint64_t v, const Range& r) { return v < r.first; });
    if (it == list.begin()) return false;
    --it;
    return id <= it->last;
  };
  // Collected first, because finish_retirement erases from senders_, which the loop is walking.
  std::vector<std::uint64_t> proven;
  for (const auto& [id, rec] : senders_) {
    if (in_peer_ranges(id)) proven.push_back(id);
  }
  for (std::uint64_t id : proven) {
    if (!retiring_.contains(id)) return refuse("unproven retirement");
    // Forced: the peer has retired the channel, so a confirmation for what is still retained is no
    // longer waited for.
    if (auto r = finish_retirement(id, true); !r) return r;
  }

  std::set<std::uint64_t> reported;
  std::vector<std::uint64_t> to_retire;
  for (const auto& c : cp.cursors) {
    const std::uint64_t id = c.channel_id;
    if (check_admission) reported.insert(id);
    // A cursor may come after the channel was retired here, since the peer reports a retired
    // channel's last cursor in a later receipt.
    if (is_retired(id)) continue;
    auto it = senders_.find(id);
    if (it == senders_.end()) return refuse("unknown cursor");
    SendRecord& rec = it->second;
    // Receipts may repeat or come late; a cursor never moves back.
    if (c.sequence <= rec.acknowledged) continue;
    if (c.sequence > rec.last_sequence) return refuse("unsent cursor");
    while (!rec.retained.empty() && rec.retained.front().envelope.sequence <= c.sequence) {
      Retained& front = rec.retained.front();
      if (front.last_sequence() <= c.sequence) {
        retained_bytes_ -= front.size;
        rec.retained.pop_front();
        continue;
      }
      // A run confirmed in part keeps its unconfirmed chunks; those
      // confirmed are all whole, as only the last may be shorter.
      tv1::Envelope& first = front.envelope;
      // With a run at sequences 1 to 4 (1000 bytes, chunks of 300) and a cursor of 2, confirmed is
      // 2: 600 bytes go, and the entry is left at sequence 3 with 400 bytes, which count() takes
      // as two chunks.
      const std::uint64_t confirmed = c.sequence - first.sequence + 1;
      std::uint64_t dropped = 0;
      for (std::uint64_t i = 0; i < confirmed; ++i) {
        dropped += data_envelope_len(id, first.sequence + i, first.origin_epoch, front.chunk);
      }
      const base::Bytes rest = std::get<base::Bytes>(first.body).slice_from(confirmed * front.chunk);
      first.set_data(rest);
      first.sequence += confirmed;
      front.size -= dropped;
      retained_bytes_ -= dropped;
      break;
    }
    rec.acknowledged = c.sequence;
    // The last confirmation ends a retirement that retire() had to leave pending.
    if (rec.retained.empty() && retiring_.contains(id)) to_retire.push_back(id);
  }
  for (std::uint64_t id : to_retire) {
    if (auto r = finish_retirement(id, false); !r) return r;
  }
  // A full checkpoint names every channel the peer has a cursor for, so a live channel it
  // confirmed before and does not name now means that the peer has lost its state. Receipts name
  // changed channels only and are applied without this test.
  if (check_admission) {
    for (const auto& [id, rec] : senders_) {
      if (rec.acknowledged != 0 && !reported.contains(id)) return refuse("admission lost");
    }
  }
  return {};
}

base::Result<void, Refusal> Continuity::retire(std::uint64_t id) {
  if (closed_) return refuse("closed");
  if (id == 0) return refuse("retire id");
  if (is_retired(id)) return {};
  // Entered before the test for retained envelopes, so that sender_for refuses the channel while
  // it waits for its confirmations.
  retiring_.insert(id);
  if (auto it = senders_.find(id); it != senders_.end() && !it->second.retained.empty()) return {};
  return finish_retirement(id, false);
}

// Removes the channel from every table and adds its id to the ranges. Without `force` a channel
// that still retains envelopes is refused.
base::Result<void, Refusal> Continuity::finish_retirement(std::uint64_t id, bool force) {
  // Must come before the erase below, which would leave the pointer without its node.
  if (id == recent_id_) recent_cursor_ = nullptr;
  auto it = senders_.find(id);
  if (!force && it != senders_.end() && !it->second.retained.empty()) return refuse("retire pending");
  if (it != senders_.end()) {
    for (const auto& r : it->second.retained) retained_bytes_ -= r.size;
    senders_.erase(it);
  }
  if (auto c = cursors_.find(id); c != cursors_.end()) {
    // The peer may still wait for this cursor to finish its own retirement, so it is queued for a
    // receipt although the channel is gone.
    final_cursors_.emplace_back(id, c->second);
    cursors_.erase(c);
  }
  remove_id(to_acknowledge_, id);
  retiring_.erase(id);
  if (is_retired(id)) return {};

  auto& list = retired_[id & 1];
  auto pos = std::lower_bound(list.begin(), list.end(), id,
                              [](const Range& r, std::uint64_t v) { return r.first < v; });
  list.insert(pos, Range{id, id});
  // Merge touching neighbours: [a, b] and [c, d] with b + 2 >= c become one.
  std::vector<Range> merged;
  merged.reserve(list.size());
  for (const Range& r : list) {
    // Ids in one list differ by at least 2: after [2, 2] and [6, 6], adding 4 gives [2, 4] and
    // then [2, 6]. The test against kMax - 2 comes first, as last + 2 could wrap.
    if (!merged.empty() && merged.back().last <= kMax - 2 && merged.back().last + 2 >= r.first) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  list = std::move(merged);
  // Counts both parities together, the same limit check_checkpoint puts on the ranges of a peer's
  // checkpoint.
  if (retired_[0].size() + retired_[1].size() > kMaxChannels) return refuse("retire budget");
  return {};
}

// Final, as nothing sets closed_ back. The epoch and the peer's instance id stay as they were.
void Continuity::close() {
  closed_ = true;
  senders_.clear();
  cursors_.clear();
  recent_cursor_ = nullptr;
  to_acknowledge_.clear();
  final_cursors_.clear();
  retiring_.clear();
  retired_[0].clear();
  retired_[1].clear();
  retained_bytes_ = 0;
  state_ = MigrationState::steady;
}

tv1::Checkpoint Continuity::checkpoint(std::uint64_t epoch) const {
  tv1::Checkpoint cp;
  cp.epoch = epoch;
  cp.instance_id = instance_id_;
  cp.cursors.reserve(cursors_.size());
  for (const auto& [id, seq] : cursors_) cp.cursors.push_back(tv1::ChannelCursor{id, seq});
  for (const auto& list : retired_) {
    for (const Range& r : list) cp.retired_ranges.push_back(tv1::RetiredRange{r.first, r.last});
  }
  return cp;
}

// Kept whole, so that a repeated request is answered with the same step and checkpoint, not with
// one made from newer cursors.
ContinuityOutput Continuity::remember_step(ContinuityStepKind kind, std::uint64_t epoch) {
  last_step_ = ContinuityStep{kind, checkpoint(epoch)};
  return *last_step_;
}

// Goes back to steady and lists what is unconfirmed, channel by channel in sequence order. The
// envelopes stay retained, as sending them again confirms nothing.
std::vector<ContinuityOutput> Continuity::complete_migration() {
  state_ = MigrationState::steady;
  path_lost_ = false;
  std::vector<ContinuityOutput> out;
  for (const auto& [id, rec] : senders_) {
    for (const auto& r : rec.retained) {
      if (r.chunk == 0) {
        out.emplace_back(OutgoingEnvelope{r.envelope, rec.lane});
        continue;
      }
      // A run goes again as the envelopes it was sent as.
      const auto& data = std::get<base::Bytes>(r.envelope.body);
      // A run trimmed to 400 bytes at sequence 3, with chunks of 300, gives envelopes 3 and 4 of
      // 300 and 100 bytes.
      for (std::uint64_t i = 0; i < r.count(); ++i) {
        tv1::Envelope e;
        e.channel_id = r.envelope.channel_id;
        e.sequence = r.envelope.sequence + i;
        e.origin_epoch = r.envelope.origin_epoch;
        e.set_data(data.slice(i * r.chunk, r.chunk));
        out.emplace_back(OutgoingEnvelope{std::move(e), rec.lane});
      }
    }
  }
  return out;
}

base::Result<std::vector<ContinuityOutput>, Refusal> Continuity::start_migration() {
  using R = base::Result<std::vector<ContinuityOutput>, Refusal>;
  if (closed_) return R(base::make_unexpected(Refusal("closed")));
  if (!participant_) return R(base::make_unexpected(Refusal("only the participant prepares")));
  std::vector<ContinuityOutput> out;
  // Already under way: the last step is sent again, as it may have been lost, and the state stays
  // as it is.
  if (state_ != MigrationState::steady) {
    if (last_step_) out.emplace_back(*last_step_);
    return out;
  }
  if (epoch_ == kMax) return R(base::make_unexpected(Refusal("epoch overflow")));
  // epoch_ itself moves when Prepared comes, so until then envelopes are still admitted under the
  // old epoch.
  pending_epoch_ = epoch_ + 1;
  state_ = MigrationState::awaiting_prepared;
  out.push_back(remember_step(ContinuityStepKind::prepare, pending_epoch_));
  return out;
}

base::Result<std::vector<ContinuityOutput>, Refusal> Continuity::apply_step(const ContinuityStep& step) {
  using R = base::Result<std::vector<ContinuityOutput>, Refusal>;
  auto fail = [](Refusal r) { return R(base::make_unexpected(r)); };
  if (closed_) return fail("closed");
  if (auto r = check_checkpoint(step.checkpoint); !r) return fail(r.error());
  const std::uint64_t e = step.checkpoint.epoch;
  std::vector<ContinuityOutput> out;
  // With epoch_ at 2, a step for epoch 1 or 2 is a late repeat and gives no output, while one for
  // 3 is refused as out of order.
  auto stale = [&](Refusal order) { return e <= epoch_ ? R(std::vector<ContinuityOutput>{}) : fail(order); };
  auto repeat_last = [&]() {
    if (last_step_) out.emplace_back(*last_step_);
    return R(std::move(out));
  };

  switch (step.kind) {
    case ContinuityStepKind::prepare:
      if (participant_) return fail("prepare role");
      if (state_ == MigrationState::awaiting_commit && pending_epoch_ == e) return repeat_last();
      if (e <= epoch_) return out;
      if (state_ == MigrationState::steady && e == epoch_ + 1) {
        pending_epoch_ = e;
        // From here on receive_envelope drops envelopes, so the cursors in the Prepared checkpoint
        // hold until Commit.
        state_ = MigrationState::awaiting_commit;
        if (auto r = apply_checkpoint(step.checkpoint, true); !r) return fail(r.error());
        out.push_back(remember_step(ContinuityStepKind::prepared, e));
        return out;
      }
      return fail("prepare order");

    case ContinuityStepKind::prepared:
      if (!participant_) return fail("prepared role");
      if (state_ == MigrationState::awaiting_committed && pending_epoch_ == e) return repeat_last();
      if (state_ == MigrationState::awaiting_prepared && pending_epoch_ == e) {
        if (auto r = apply_checkpoint(step.checkpoint, true); !r) return fail(r.error());
        // The participant enters the new epoch here, the answering side on Commit; the checkpoint
        // made below already carries it.
        epoch_ = e;
        pending_epoch_ = e;
        state_ = MigrationState::awaiting_committed;
        out.push_back(remember_step(ContinuityStepKind::commit, e));
        return out;
      }
      return stale("prepared order");

    case ContinuityStepKind::commit:
      if (participant_) return fail("commit role");
      // Looked up by epoch and before the state, since a Commit can be repeated after this side is
      // steady again. The answer is the stored Committed alone, without the envelopes.
      if (committed_reply_ && committed_reply_->first == e) {
        out.emplace_back(committed_reply_->second);
        return out;
      }
      if (state_ == MigrationState::awaiting_commit && pending_epoch_ == e) {
        if (auto r = apply_checkpoint(step.checkpoint, true); !r) return fail(r.error());
        epoch_ = e;
        ContinuityStep committed{ContinuityStepKind::committed, checkpoint(e)};
        committed_reply_.emplace(e, committed);
        last_step_ = committed;
        // Committed comes first in the output, ahead of the envelopes for the new path.
        out.emplace_back(std::move(committed));
        for (auto& o : complete_migration()) out.push_back(std::move(o));
        return out;
      }
      return stale("commit order");

    case ContinuityStepKind::committed:
      if (!participant_) return fail("committed role");
      if (state_ == MigrationState::awaiting_committed && pending_epoch_ == e) {
        if (auto r = apply_checkpoint(step.checkpoint, true); !r) return fail(r.error());
        return complete_migration();
      }
      return stale("committed order");
  }
  // Reached only with a `kind` outside the four values.
  return fail("closed");
}

base::Bytes encode_checkpoint(const tv1::Checkpoint& checkpoint) { return checkpoint.encode(); }

}  // namespace virtualdesktop::transport
