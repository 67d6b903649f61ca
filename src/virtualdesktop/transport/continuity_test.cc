/*
 * Drives a Continuity directly, without a link: the tests play the peer by building its envelopes
 * and checkpoints by hand, and look at refusal texts, returned outputs and table sizes. Admission,
 * receiving, receipts, retirement and both sides of the migration are covered. Two tests run a
 * pair of states side by side, one given single envelopes and the other whole runs, and expect the
 * same results from both. A new state starts in epoch 1, so checkpoints for epoch 2 belong to its
 * first migration.
 */
#include "virtualdesktop/transport/continuity.h"

#include <gtest/gtest.h>

#include "virtualdesktop/transport/wire_packet.h"

namespace virtualdesktop::transport {
namespace {

// Both ids are exactly 16 bytes, the length check_checkpoint asks for.
const base::Bytes kSelf = base::Bytes::copy_from(std::string_view("self-instance-16"));
const base::Bytes kPeer = base::Bytes::copy_from(std::string_view("peer-instance-16"));

// Has no sequence or epoch, as admit_data sets both.
tv1::Envelope data(std::uint64_t id, std::string_view payload = "x") {
  tv1::Envelope e;
  e.channel_id = id;
  e.set_data(base::Bytes::copy_from(payload));
  return e;
}

// Numbered as the peer would have done it, for receive_envelope.
tv1::Envelope incoming(std::uint64_t id, std::uint64_t seq, std::uint64_t origin = 1) {
  auto e = data(id);
  e.sequence = seq;
  e.origin_epoch = origin;
  return e;
}

// Accepts everything and notes what reached it; envelopes dropped or refused before the handler do
// not show in `seen`.
struct Accepting final : EnvelopeHandler {
  std::optional<Refusal> handle(std::size_t, tv1::Envelope& e) override {
    seen.push_back(e.sequence);
    return std::nullopt;
  }
  std::vector<std::uint64_t> seen;
};

// A checkpoint as the peer would send it, so its instance is kPeer unless a test gives another.
tv1::Checkpoint checkpoint(std::uint64_t epoch, std::vector<tv1::ChannelCursor> cursors = {},
                           std::vector<tv1::RetiredRange> ranges = {}, base::Bytes instance = kPeer) {
  tv1::Checkpoint cp;
  cp.epoch = epoch;
  cp.instance_id = instance;
  cp.cursors = std::move(cursors);
  cp.retired_ranges = std::move(ranges);
  return cp;
}

std::vector<std::uint64_t> cursor_ids(const tv1::Checkpoint& cp) {
  std::vector<std::uint64_t> out;
  for (const auto& c : cp.cursors) out.push_back(c.channel_id);
  return out;
}

TEST(Continuity, AdmissionNumbersRetainsAndKeepsToTheBudget) {
  Continuity c(true, kSelf);
  auto first = c.admit_data(5, data(2), 1 << 20);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->envelope.sequence, 1u);
  EXPECT_EQ((*first)->envelope.origin_epoch, 1u);
  EXPECT_EQ((*first)->lane, 5u);
  // Later admissions keep the lane of the first.
  auto second = c.admit_data(7, data(2), 1 << 20);
  EXPECT_EQ((*second)->envelope.sequence, 2u);
  EXPECT_EQ((*second)->lane, 5u);

  const std::uint64_t used = c.retained_bytes();
  // Given the numbers channel 4 will get for its first envelope, because they count in the encoded
  // size.
  tv1::Envelope probe = data(4);
  probe.sequence = 1;
  probe.origin_epoch = 1;
  const std::uint64_t size = probe.encoded_len();
  // One byte short. The refusal must leave nothing behind, or the next admission, with a budget of
  // exactly used + size, would not fit.
  EXPECT_EQ(c.admit_data(3, data(4), used + size - 1).error(), "budget");
  EXPECT_TRUE(c.admit_data(3, data(4), used + size));  // exactly reaching it is fine
  EXPECT_EQ(c.retained_bytes(), used + size);

  c.set_path_lost();
  auto held = c.admit_data(5, data(2), 1 << 20);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);  // retained, not sent

  EXPECT_EQ(c.admit_data(5, data(0), 1 << 20).error(), "channel");
  c.close();
  EXPECT_EQ(c.admit_data(5, data(2), 1 << 20).error(), "closed");
  EXPECT_FALSE(c.take_receipt());
}

// The same payload goes chunk by chunk into one state and as a run into another; what is sent,
// retained, refused and numbered next has to agree.
TEST(Continuity, ARunOfDataIsAdmittedAsItsChunksWouldBeOneByOne) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const base::Bytes payload = base::Bytes::from_vector(bytes);
  // What one chunk of 300 bytes retains at sequence 2 (the first is a probe).
  const std::uint64_t one = data_envelope_len(3, 2, 1, 300);
  // The budgets are built from `one`, the size of a full chunk: 2 * one + one / 2 lets two chunks
  // in and ends the run before the third, at 600 of 1000 bytes, while one - 1 refuses the first
  // chunk and with it the run.
  struct Case {
    const char* what;
    std::size_t size, chunk;
    std::uint64_t budget;  // beyond what the probe retains
    bool path_lost = false;
    bool closed = false;
    std::uint64_t id = 3;
  } cases[] = {
      {"all of it fits", 1000, 300, 1 << 20},
      {"one chunk", 200, 300, 1 << 20},
      {"the budget ends it after two chunks", 1000, 300, 2 * one + one / 2},
      {"not even the first fits", 1000, 300, one - 1},
      {"exactly the first", 1000, 300, one},
      {"retained but not sent while the path is lost", 1000, 300, 1 << 20, true},
      {"closed", 1000, 300, 1 << 20, false, true},
      {"no channel 0", 1000, 300, 1 << 20, false, false, 0},
  };
  for (const auto& c : cases) {
    Continuity singles(true, kSelf);
    Continuity runs(true, kSelf);
    // A first admission fixes the channel's lane; later ones keep it.
    for (Continuity* x : {&singles, &runs}) {
      // Channel 0 is left out, as it would be refused here and not in the call under test.
      if (c.id != 0) ASSERT_TRUE(x->admit_data(5, data(c.id), 1 << 20)) << c.what;
      if (c.path_lost) x->set_path_lost();
      if (c.closed) x->close();
    }
    // Taken after the probe and a possible close, so that the case's budget is what remains for
    // the chunks.
    const std::uint64_t budget = singles.retained_bytes() + c.budget;
    const base::Bytes run_data = payload.slice(0, c.size);

    std::vector<tv1::Envelope> expected;
    std::size_t expected_bytes = 0;
    std::optional<Refusal> expected_refusal;
    for (std::size_t at = 0; at < c.size; at += c.chunk) {
      tv1::Envelope e;
      e.channel_id = c.id;
      e.set_data(run_data.slice(at, c.chunk));
      // Lane 7 is asked for on purpose: the channel has lane 5 from its probe and has to keep it.
      auto r = singles.admit_data(7, e, budget);
      if (!r) {
        // Only a refusal of the first chunk is one of the whole run; a later one just ends it,
        // with the chunks before it admitted.
        if (at == 0) expected_refusal = r.error();
        break;
      }
      if (*r) {
        EXPECT_EQ((*r)->lane, 5u) << c.what;
        expected.push_back((*r)->envelope);
      }
      // Counted even when nothing is given out to send, as `bytes` tells what was admitted, not
      // what was sent.
      expected_bytes += e.data()->size();
    }

    auto admitted = runs.admit_data_run(7, c.id, run_data, c.chunk, budget);
    // The envelopes of the run to send, one by one.
    std::vector<tv1::Envelope> out;
    if (expected_refusal) {
      ASSERT_FALSE(admitted) << c.what;
      EXPECT_EQ(admitted.error(), *expected_refusal) << c.what;
    } else {
      ASSERT_TRUE(admitted) << c.what << ": " << admitted.error();
      EXPECT_EQ(admitted->bytes, expected_bytes) << c.what;
      EXPECT_EQ(admitted->lane, 5u) << c.what;
      // Without a path to_send is empty and `out` stays empty, just like `expected`.
      if (const auto& run = admitted->to_send) {
        EXPECT_EQ(run->data.size(), admitted->bytes) << c.what;
        // Cuts the run as its sender would: chunk i has sequence first_sequence + i and starts at
        // byte i * chunk.
        for (std::size_t i = 0; i < run->count(); ++i) {
          tv1::Envelope& e = out.emplace_back();
          e.channel_id = run->channel_id;
          e.sequence = run->first_sequence + i;
          e.origin_epoch = run->origin_epoch;
          e.set_data(run->data.slice(i * run->chunk, run->chunk));
        }
      }
    }
    EXPECT_EQ(out, expected) << c.what;
    EXPECT_EQ(runs.retained_bytes(), singles.retained_bytes()) << c.what;
    // Neither way may leave a send record behind after a refusal.
    EXPECT_EQ(runs.sizes_for_testing().senders, singles.sizes_for_testing().senders) << c.what;
    // The next admission continues the same numbering.
    auto next_single = singles.admit_data(5, data(c.id), 1 << 30);
    auto next_run = runs.admit_data(5, data(c.id), 1 << 30);
    ASSERT_EQ(next_single.has_value(), next_run.has_value()) << c.what;
    if (next_single && *next_single) EXPECT_EQ((*next_run)->envelope, (*next_single)->envelope) << c.what;
  }
}

TEST(Continuity, RunsKeptAsTheirEnvelopesWouldBeThroughReceiptsAndMigration) {
  // Two runs (chunks of 300, 300, 300, 100, then 300, 200: sequences 1 to 6)
  // against the same chunks admitted one by one: receipts that confirm
  // none, part or all of a run, one after another, leave the same bytes
  // retained, and a migration then re-sends the same envelopes.
  std::vector<std::uint8_t> bytes(1500);
  // No two of the six chunks start with the same byte, so an envelope re-sent with another chunk's
  // data would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const base::Bytes payload = base::Bytes::from_vector(bytes);
  const std::pair<std::size_t, std::size_t> run_parts[] = {{0, 1000}, {1000, 500}};
  constexpr std::uint64_t kId = 2;
  constexpr std::size_t kChunk = 300;
  // Each list is a series of cursors. {2, 3} cuts the same run twice, {4} releases exactly the
  // first run, {5} releases it and cuts the second, and {3, 6} goes from the middle of the first
  // run to the end of the second.
  const std::vector<std::uint64_t> receipts[] = {{}, {1}, {2}, {3}, {4}, {5}, {6}, {2, 3}, {1, 2, 5}, {3, 6}};
  for (const auto& confirmed : receipts) {
    const std::string what = "receipts up to " + (confirmed.empty() ? "none" : std::to_string(confirmed.back())) +
                             " in " + std::to_string(confirmed.size());
    Continuity singles(true, kSelf);
    Continuity runs(true, kSelf);
    for (const auto& [at, size] : run_parts) {
      const base::Bytes part = payload.slice(at, size);
      for (std::size_t i = 0; i < size; i += kChunk) {
        tv1::Envelope e;
        e.channel_id = kId;
        e.set_data(part.slice(i, kChunk));
        ASSERT_TRUE(singles.admit_data(4, e, 1 << 20)) << what;
      }
      auto admitted = runs.admit_data_run(4, kId, part, kChunk, 1 << 20);
      ASSERT_TRUE(admitted) << what;
      ASSERT_EQ(admitted->bytes, size) << what;
    }
    ASSERT_EQ(runs.retained_bytes(), singles.retained_bytes()) << what;
    for (std::uint64_t seq : confirmed) {
      // The receipt path: no admission check, and a cursor for this one channel.
      for (Continuity* x : {&singles, &runs}) ASSERT_TRUE(x->apply_checkpoint(checkpoint(1, {{kId, seq}}), false));
      EXPECT_EQ(runs.retained_bytes(), singles.retained_bytes()) << what << ", after " << seq;
    }
    const std::uint64_t last = confirmed.empty() ? 0 : confirmed.back();
    std::vector<tv1::ChannelCursor> cursors;
    // Once confirmed, the channel has to be named in the migration's checkpoints, or they are
    // refused with "admission lost". With nothing confirmed it is left out, as a cursor of 0 is
    // not valid.
    if (last != 0) cursors.push_back({kId, last});
    std::vector<std::vector<ContinuityOutput>> resent;
    for (Continuity* x : {&singles, &runs}) {
      // Moves both states from epoch 1 to 2; the Committed step returns what is to be sent again.
      ASSERT_TRUE(x->start_migration()) << what;
      ASSERT_TRUE(x->apply_step({ContinuityStepKind::prepared, checkpoint(2, cursors)})) << what;
      auto done = x->apply_step({ContinuityStepKind::committed, checkpoint(2, cursors)});
      ASSERT_TRUE(done) << what << ": " << done.error();
      resent.push_back(std::move(*done));
    }
    // Six envelopes were admitted, so a last cursor of 2 leaves 4, of which the run state has to
    // cut two from a trimmed run.
    ASSERT_EQ(resent[0].size(), 6 - last) << what;
    ASSERT_EQ(resent[1].size(), resent[0].size()) << what;
    for (std::size_t i = 0; i < resent[0].size(); ++i) {
      const auto& expected = std::get<OutgoingEnvelope>(resent[0][i]);
      const auto& got = std::get<OutgoingEnvelope>(resent[1][i]);
      EXPECT_EQ(got.envelope, expected.envelope) << what << ", envelope " << i;
      EXPECT_EQ(got.lane, expected.lane) << what << ", envelope " << i;
    }
    // Sending again releases nothing; only a cursor does.
    EXPECT_EQ(runs.retained_bytes(), singles.retained_bytes()) << what;
  }
}

TEST(Continuity, ChannelBudgetAndRetiredChannels) {
  Continuity c(true, kSelf);
  // Fills every place in the table of senders. The byte budget is large enough to leave the
  // channel budget as the one limit met.
  for (std::uint64_t i = 1; i <= 4096; ++i) ASSERT_TRUE(c.admit_data(2, data(2 * i), 1 << 30)) << i;
  EXPECT_EQ(c.admit_data(2, data(2 * 4097), 1 << 30).error(), "channel budget");
  // Retirement waits for the peer's confirmation of what is retained...
  ASSERT_TRUE(c.retire(2));
  EXPECT_EQ(c.admit_data(2, data(2), 1 << 30).error(), "channel");
  EXPECT_EQ(c.admit_data(2, data(2 * 4097), 1 << 30).error(), "channel budget");
  // ...and finishes with it.
  ASSERT_TRUE(c.check_checkpoint(checkpoint(1, {{2, 1}})));
  ASSERT_TRUE(c.apply_checkpoint(checkpoint(1, {{2, 1}}), false));
  EXPECT_TRUE(c.is_retired(2));
  // The retired channel's place has become free for the one refused twice above.
  EXPECT_TRUE(c.admit_data(2, data(2 * 4097), 1 << 30));
}

TEST(Continuity, EnvelopesOfChannelsTakenInTurnAndOneRetiredBetweenThem) {
  // Two channels' envelopes alternate and repeat, so that each is taken
  // right after one of its own and right after the other's; once channel 3
  // is retired (its envelope the last taken), its envelopes are dropped.
  Continuity c(true, kSelf);
  // Keeps the channel along with the sequence, which Accepting does not.
  struct Seen final : EnvelopeHandler {
    std::optional<Refusal> handle(std::size_t, tv1::Envelope& e) override {
      seen.emplace_back(e.channel_id, e.sequence);
      return std::nullopt;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  } h;
  // The second {3, 3} and the second {5, 2} are repeats: they are accepted by the call but do not
  // reach the handler.
  const std::pair<std::uint64_t, std::uint64_t> order[] = {{3, 1}, {3, 2}, {5, 1}, {3, 3}, {3, 3}, {5, 2}, {5, 2}, {5, 3}, {3, 4}};
  for (const auto& [id, seq] : order) {
    auto e = incoming(id, seq);
    ASSERT_TRUE(c.receive_envelope(1, e, 2, h)) << id << " " << seq;
  }
  // Nothing was sent on channel 3, so it retires at once. It was also the last one taken, so its
  // remembered cursor has to be forgotten.
  ASSERT_TRUE(c.retire(3));
  EXPECT_TRUE(c.is_retired(3));
  // {3, 5} would be next in order for channel 3, so it would get through if the old cursor were
  // still in use.
  for (const auto& [id, seq] : {std::pair<std::uint64_t, std::uint64_t>{3, 5}, {5, 4}, {3, 6}, {3, 1}}) {
    auto e = incoming(id, seq);
    ASSERT_TRUE(c.receive_envelope(1, e, 2, h)) << id << " " << seq;
  }
  // A gap is still one right after an envelope of the same channel.
  auto gap = incoming(5, 6);
  EXPECT_EQ(c.receive_envelope(1, gap, 2, h).error(), "envelope gap");
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{3, 1}, {3, 2}, {5, 1}, {3, 3},
                                                                          {5, 2}, {5, 3}, {3, 4}, {5, 4}};
  EXPECT_EQ(h.seen, expected);
}

TEST(Continuity, ReceivingTakesEnvelopesStrictlyInOrder) {
  Continuity c(true, kSelf);
  Accepting h;
  // A channel's first envelope has to be number 1. The refusal does not close the state, as the
  // loop below shows.
  auto early = incoming(3, 2);
  EXPECT_EQ(c.receive_envelope(1, early, 2, h).error(), "envelope gap");
  for (std::uint64_t s = 1; s <= 4; ++s) {
    auto e = incoming(3, s);
    ASSERT_TRUE(c.receive_envelope(1, e, 2, h));
  }
  auto repeat = incoming(3, 3);
  EXPECT_TRUE(c.receive_envelope(1, repeat, 2, h));  // a repeat is dropped
  auto gap = incoming(3, 6);
  EXPECT_EQ(c.receive_envelope(1, gap, 2, h).error(), "envelope gap");
  EXPECT_EQ(h.seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // One cursor stands for the four envelopes, as it confirms everything up to its sequence.
  auto receipt = c.take_receipt();
  ASSERT_TRUE(receipt);
  ASSERT_EQ(receipt->cursors.size(), 1u);
  EXPECT_EQ(receipt->cursors[0].sequence, 4u);
  EXPECT_TRUE(receipt->retired_ranges.empty());
  // Taking a receipt empties the list, and nothing has come since.
  EXPECT_FALSE(c.take_receipt());
}

TEST(Continuity, ReceivingRefusesOrIgnoresByEpochAndRetirement) {
  Continuity c(true, kSelf);
  Accepting h;
  // The state is in epoch 1. An origin of 0, an origin above the path's epoch and a path above the
  // state's epoch are refused alike.
  auto zero_origin = incoming(3, 1, 0);
  EXPECT_EQ(c.receive_envelope(1, zero_origin, 2, h).error(), "envelope epoch");
  auto future_origin = incoming(3, 1, 2);
  EXPECT_EQ(c.receive_envelope(1, future_origin, 2, h).error(), "envelope epoch");
  auto future_path = incoming(3, 1, 1);
  EXPECT_EQ(c.receive_envelope(2, future_path, 2, h).error(), "envelope epoch");
  auto zero_id = incoming(0, 1);
  EXPECT_EQ(c.receive_envelope(1, zero_id, 2, h).error(), "envelope");
  // A channel that was not used can be retired as well, and finishes at once.
  ASSERT_TRUE(c.retire(5));
  auto retired = incoming(5, 9);  // dropped before its sequence is looked at
  EXPECT_TRUE(c.receive_envelope(1, retired, 2, h));
  EXPECT_TRUE(h.seen.empty());
}

TEST(Continuity, CheckCheckpointRefusals) {
  // Each case breaks one rule except the last, whose ranges are out of order and touch at 5 and 7:
  // they are sorted before the check, and touching is not overlapping.
  struct Case {
    const char* name;
    tv1::Checkpoint cp;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"15-byte instance", checkpoint(1, {}, {}, base::Bytes::copy_from(std::string_view("short-instance!"))), "owner"},
      {"epoch 0", checkpoint(0), "checkpoint"},
      {"sequence 0", checkpoint(1, {{7, 0}}), "cursor"},
      {"repeated channel", checkpoint(1, {{7, 1}, {7, 2}}), "cursor"},
      {"first above last", checkpoint(1, {}, {{3, 1}}), "retired range"},
      {"mixed parity", checkpoint(1, {}, {{2, 3}}), "retired range"},
      {"overlapping", checkpoint(1, {}, {{1, 5}, {5, 9}}), "retired range"},
      {"apart", checkpoint(1, {}, {{7, 9}, {1, 5}}), std::nullopt},
  };
  for (auto& c : cases) {
    // A fresh state for each case, because an accepted checkpoint binds the peer's instance.
    Continuity k(true, kSelf);
    auto r = k.check_checkpoint(c.cp);
    if (c.refusal) {
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  Continuity k(true, kSelf);
  // Binds kPeer; after that another instance is refused even with an otherwise valid checkpoint.
  ASSERT_TRUE(k.check_checkpoint(checkpoint(1)));
  auto other = base::Bytes::copy_from(std::string_view("other-instance16"));
  EXPECT_EQ(k.check_checkpoint(checkpoint(1, {}, {}, other)).error(), "owner lost");
}

TEST(Continuity, ApplyingCheckpointsDropsConfirmedAndChecksCursors) {
  Continuity c(true, kSelf);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.admit_data(2, data(2), 1 << 20));
  // Releases sequences 1 and 2 of the three and leaves 3 retained.
  ASSERT_TRUE(c.apply_checkpoint(checkpoint(1, {{2, 2}}), false));
  // Sequence 4 was not sent yet, and channel 4 in the next line has no send record.
  EXPECT_EQ(c.apply_checkpoint(checkpoint(1, {{2, 4}}), false).error(), "unsent cursor");
  EXPECT_EQ(c.apply_checkpoint(checkpoint(1, {{4, 1}}), false).error(), "unknown cursor");
  EXPECT_TRUE(c.apply_checkpoint(checkpoint(1, {{2, 1}}), false));  // at or below acknowledged: nothing
  // The peer calls channel 2 retired, but retire(2) was not called on this side.
  EXPECT_EQ(c.apply_checkpoint(checkpoint(1, {}, {{2, 2}}), false).error(), "unproven retirement");
  // A migration checkpoint must name every channel the peer confirmed before.
  EXPECT_EQ(c.apply_checkpoint(checkpoint(2), true).error(), "admission lost");
  // The same checkpoint passes as a receipt, which names only channels that changed.
  EXPECT_TRUE(c.apply_checkpoint(checkpoint(2), false));
}

TEST(Continuity, RetiredIdsCollapseIntoRangesPerParity) {
  // In {2, 6, 4} the 4 joins two ranges into one. In {1, 5, 3, 3} the second 3 changes nothing. In
  // {1, 2, 3} the parities stay apart, and the even range comes first in a checkpoint.
  struct Case {
    std::vector<std::uint64_t> retire;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } cases[] = {
      {{2, 4, 6}, {{2, 6}}},
      {{2, 6}, {{2, 2}, {6, 6}}},
      {{2, 6, 4}, {{2, 6}}},
      {{1, 5, 3, 3}, {{1, 5}}},
      {{1, 2, 3}, {{2, 2}, {1, 3}}},
  };
  for (auto& k : cases) {
    Continuity c(true, kSelf);
    for (auto id : k.retire) ASSERT_TRUE(c.retire(id));
    auto cp = c.checkpoint(1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& r : cp.retired_ranges) got.emplace_back(r.first_channel_id, r.last_channel_id);
    EXPECT_EQ(got, k.ranges);
  }
}

TEST(Continuity, RetiringWithUnconfirmedEnvelopesFinishesOnTheReceipt) {
  Continuity c(true, kSelf);
  Accepting h;
  ASSERT_TRUE(c.admit_data(2, data(2), 1 << 20));
  auto in = incoming(2, 1);  // the peer's side of the same channel
  ASSERT_TRUE(c.receive_envelope(1, in, 2, h));
  (void)c.take_receipt();
  // The receipt taken above has used up the cursor for the received envelope, so the one found at
  // the end can only come from the retirement.
  ASSERT_TRUE(c.retire(2));
  EXPECT_FALSE(c.is_retired(2));
  // Confirms the one retained envelope, which is what the retirement waited for.
  ASSERT_TRUE(c.apply_checkpoint(checkpoint(1, {{2, 1}}), false));
  EXPECT_TRUE(c.is_retired(2));
  auto receipt = c.take_receipt();  // the channel's last received sequence
  ASSERT_TRUE(receipt);
  ASSERT_EQ(receipt->cursors.size(), 1u);
  EXPECT_EQ(receipt->cursors[0].channel_id, 2u);
  EXPECT_EQ(receipt->cursors[0].sequence, 1u);
}

TEST(Continuity, AReceiptAfterARecycledOneHoldsOnlyItsOwnCursors) {
  Continuity c(false, kSelf);
  Accepting h;
  for (std::uint64_t id : {2, 4, 6}) {
    auto e = incoming(id, 1);
    ASSERT_TRUE(c.receive_envelope(1, e, 2, h));
  }
  auto first = c.take_receipt();
  ASSERT_TRUE(first);
  EXPECT_EQ(cursor_ids(*first), (std::vector<std::uint64_t>{2, 4, 6}));
  // Gives back storage that still holds three cursors.
  c.recycle_receipt(std::move(*first));
  auto e = incoming(4, 2);
  ASSERT_TRUE(c.receive_envelope(1, e, 2, h));
  auto second = c.take_receipt();
  ASSERT_TRUE(second);
  // It would be 4 if the cursors of the recycled receipt had not been cleared.
  ASSERT_EQ(second->cursors.size(), 1u);
  EXPECT_EQ(second->cursors[0].channel_id, 4u);
  EXPECT_EQ(second->cursors[0].sequence, 2u);
  EXPECT_EQ(second->epoch, 1u);
}

TEST(Continuity, ReceiptsHoldAtMost4096CursorsAndFinalOnesWaitTheirTurn) {
  Continuity c(false, kSelf);
  Accepting h;
  // Channels 2 to 8192, which are 4096 cursors, as many as are allowed.
  for (std::uint64_t id = 2; id <= 2 * 4096; id += 2) {
    auto e = incoming(id, 1);
    ASSERT_TRUE(c.receive_envelope(1, e, 2, h));
  }
  (void)c.take_receipt();
  // Frees ten cursors, so the loop below can bring in ten new channels.
  for (std::uint64_t id = 2; id <= 20; id += 2) ASSERT_TRUE(c.retire(id));  // 10 final cursors
  for (std::uint64_t id = 22; id <= 2 * 4096 + 20; id += 2) {
    // The 4086 channels left go on with sequence 2, the ten new ones, 8194 to 8212, start at 1:
    // together 4096 changed cursors.
    auto e = incoming(id, id <= 2 * 4096 ? 2 : 1);
    ASSERT_TRUE(c.receive_envelope(1, e, 2, h));
  }
  auto first = c.take_receipt();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cursors.size(), 4096u);  // every changed cursor, no room left
  EXPECT_EQ(first->cursors.front().channel_id, 22u);
  auto second = c.take_receipt();  // the retired channels' final cursors, in retirement order
  ASSERT_TRUE(second);
  EXPECT_EQ(cursor_ids(*second), (std::vector<std::uint64_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
  // Both lists are empty now; a final cursor is reported once.
  EXPECT_FALSE(c.take_receipt());
}

TEST(Continuity, ParticipantMigration) {
  Continuity c(true, kSelf);
  // This envelope was given out to send, the next one is only retained; both are unconfirmed when
  // the migration ends.
  ASSERT_TRUE(c.admit_data(2, data(2), 1 << 20));
  c.set_path_lost();
  ASSERT_TRUE(c.admit_data(2, data(2), 1 << 20));  // admitted while the path is gone

  auto prepare = c.start_migration();
  ASSERT_TRUE(prepare);
  ASSERT_EQ(prepare->size(), 1u);
  const auto& p = std::get<ContinuityStep>((*prepare)[0]);
  EXPECT_EQ(p.kind, ContinuityStepKind::prepare);
  EXPECT_EQ(p.checkpoint.epoch, 2u);
  EXPECT_EQ(std::get<ContinuityStep>(c.start_migration()->at(0)), p);  // repeated start re-sends it

  // Steps out of turn while Prepared is awaited: Committed for epoch 2 is too early, and Prepare
  // and Commit are for the answering side. A Prepared for epoch 1 is old and ignored, one for 3 is
  // ahead of the pending epoch 2.
  EXPECT_EQ(c.apply_step({ContinuityStepKind::committed, checkpoint(2)}).error(), "committed order");
  EXPECT_EQ(c.apply_step({ContinuityStepKind::prepare, checkpoint(2)}).error(), "prepare role");
  EXPECT_EQ(c.apply_step({ContinuityStepKind::commit, checkpoint(2)}).error(), "commit role");
  EXPECT_TRUE(c.apply_step({ContinuityStepKind::prepared, checkpoint(1)})->empty());
  EXPECT_EQ(c.apply_step({ContinuityStepKind::prepared, checkpoint(3)}).error(), "prepared order");

  auto commit = c.apply_step({ContinuityStepKind::prepared, checkpoint(2)});
  ASSERT_TRUE(commit);
  EXPECT_EQ(std::get<ContinuityStep>(commit->at(0)).kind, ContinuityStepKind::commit);
  // The participant is in the new epoch before Committed arrives.
  EXPECT_EQ(c.epoch(), 2u);
  // A repeated Prepared gets the Commit again, in case the first was lost.
  EXPECT_EQ(std::get<ContinuityStep>(c.apply_step({ContinuityStepKind::prepared, checkpoint(2)})->at(0)).kind,
            ContinuityStepKind::commit);

  auto done = c.apply_step({ContinuityStepKind::committed, checkpoint(2)});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 2u);  // both retained envelopes, in sequence order, as admitted
  const auto& e1 = std::get<OutgoingEnvelope>((*done)[0]).envelope;
  const auto& e2 = std::get<OutgoingEnvelope>((*done)[1]).envelope;
  EXPECT_EQ(e1.sequence, 1u);
  EXPECT_EQ(e2.sequence, 2u);
  // Envelopes sent again keep the epoch they were admitted in, although the path is now of epoch
  // 2.
  EXPECT_EQ(e1.origin_epoch, 1u);
  EXPECT_TRUE(c.steady());
  EXPECT_FALSE(c.path_lost());
  // A late Committed gives no output, so the envelopes are not sent a second time.
  EXPECT_TRUE(c.apply_step({ContinuityStepKind::committed, checkpoint(2)})->empty());
}

TEST(Continuity, AnsweringMigration) {
  Continuity c(false, kSelf);
  ASSERT_TRUE(c.admit_data(3, data(1), 1 << 20));
  EXPECT_EQ(c.start_migration().error(), "only the participant prepares");
  c.set_path_lost();
  auto prepared = c.apply_step({ContinuityStepKind::prepare, checkpoint(2)});
  ASSERT_TRUE(prepared);
  EXPECT_EQ(std::get<ContinuityStep>(prepared->at(0)).kind, ContinuityStepKind::prepared);
  EXPECT_EQ(std::get<ContinuityStep>(prepared->at(0)).checkpoint.epoch, 2u);
  // Unlike the participant, this side changes its epoch on Commit, not on Prepared.
  EXPECT_EQ(c.epoch(), 1u);
  // The repeated Prepare gets an equal step, checkpoint included.
  EXPECT_EQ(std::get<ContinuityStep>(c.apply_step({ContinuityStepKind::prepare, checkpoint(2)})->at(0)),
            std::get<ContinuityStep>(prepared->at(0)));
  EXPECT_EQ(c.apply_step({ContinuityStepKind::prepare, checkpoint(3)}).error(), "prepare order");

  auto committed = c.apply_step({ContinuityStepKind::commit, checkpoint(2)});
  ASSERT_TRUE(committed);
  // Committed and the one envelope retained from before, which keeps the lane it was admitted on.
  ASSERT_EQ(committed->size(), 2u);
  EXPECT_EQ(std::get<ContinuityStep>(committed->at(0)).kind, ContinuityStepKind::committed);
  EXPECT_EQ(std::get<OutgoingEnvelope>(committed->at(1)).lane, 3u);
  EXPECT_EQ(c.epoch(), 2u);
  auto again = c.apply_step({ContinuityStepKind::commit, checkpoint(2)});
  // The envelope is still retained, but a repeated Commit does not bring it out again.
  ASSERT_EQ(again->size(), 1u);  // the same Committed only
}

TEST(Continuity, MigrationCheckpointRefusedForALostAdmission) {
  Continuity c(true, kSelf);
  ASSERT_TRUE(c.admit_data(2, data(2), 1 << 20));
  ASSERT_TRUE(c.apply_checkpoint(checkpoint(1, {{2, 1}}), false));
  ASSERT_TRUE(c.start_migration());
  // The peer confirmed sequence 1 of channel 2 before, yet its checkpoint does not name the
  // channel.
  EXPECT_EQ(c.apply_step({ContinuityStepKind::prepared, checkpoint(2)}).error(), "admission lost");
  auto wrong = base::Bytes::copy_from(std::string_view("other-instance16"));
  // This side may not receive Prepare at all, but the instance is checked before the role. It was
  // bound by the Prepared step above, although that step was refused.
  EXPECT_EQ(c.apply_step({ContinuityStepKind::prepare, checkpoint(2, {}, {}, wrong)}).error(), "owner lost");
}

TEST(Continuity, CheckpointCodecRoundTrips) {
  // Protobuf does not write fields that have their default value, so an empty checkpoint encodes
  // to no bytes.
  EXPECT_TRUE(encode_checkpoint(tv1::Checkpoint{}).empty());
  auto cp = checkpoint(9, {{3, 4}}, {{1, 5}});
  auto back = tv1::Checkpoint::decode(encode_checkpoint(cp));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cp);
}

}  // namespace
}  // namespace virtualdesktop::transport
