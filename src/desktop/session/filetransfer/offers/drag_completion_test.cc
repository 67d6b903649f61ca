/*
 * Drives a drop's completion through orderings of verdict, offer result and abandonment, and
 * compares the exact calls its sink received. Each case gets a fresh sink and completion, and its
 * steps run one after another on a single thread. The number of times the offer's end callback ran
 * is checked apart from the sink calls, because the two can differ.
 */
#include "desktop/session/filetransfer/offers/drag_completion.h"

#include <gtest/gtest.h>

namespace desktop::session::filetransfer {
namespace {

struct RecordingSink final : DragCompletionSink {
  std::vector<std::string> calls;
  void finish(std::uint8_t effect) override { calls.push_back("finish " + std::to_string(effect)); }
  void fail(Status status) override { calls.push_back("fail " + std::to_string(status.code) + " " + status.message); }
};

// One step of a drop's life.
struct Step {
  enum { verdict_accepted, verdict_refused, offer_empty, offer_files, offer_failed, cancelled, abandoned } kind;
};

// Verdicts and abandonment go straight to the completion with no effect, while offer results and
// the cancellation go through the offer callback, as they would from a transfer.
void apply(DragCompletion& c, const OfferCompletion& offer, Step s) {
  switch (s.kind) {
    case Step::verdict_accepted:
      c.settle(DropOutcome::accepted, kNoEffectYet, false);
      break;
    case Step::verdict_refused:
      c.settle(DropOutcome::refused, kNoEffectYet, false);
      break;
    case Step::offer_empty:
      offer(std::vector<std::string>{});
      break;
    case Step::offer_files:
      offer(std::vector<std::string>{"1"});
      break;
    case Step::offer_failed:
      offer(base::make_unexpected(data::new_status(data::Code::failed_precondition, "no")));
      break;
    case Step::cancelled:
      offer(base::make_unexpected(data::new_status(data::Code::cancelled, "gone")));
      break;
    case Step::abandoned:
      c.settle(DropOutcome::refused, kNoEffectYet, true);
      break;
  }
}

TEST(DragCompletion, SettlesOnceWhateverTheOrder) {
  using S = Step;
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> calls;
    int ended;
  };
  // In the third case the files store effect 2 and nothing is reported, then the acceptance
  // releases "finish 2". In the fifth the refusal has already settled the drop, so the later
  // failure adds no sink call, yet the end callback still runs and ended is 1.
  const std::vector<Case> cases{
      {{{S::verdict_accepted}, {S::offer_empty}}, {"finish 1"}, 0},
      {{{S::offer_files}}, {}, 0},
      {{{S::offer_files}, {S::verdict_accepted}}, {"finish 2"}, 0},
      {{{S::offer_files}, {S::verdict_refused}}, {"finish 0"}, 0},
      {{{S::verdict_refused}, {S::offer_files}, {S::offer_failed}}, {"finish 0"}, 1},
      {{{S::offer_failed}, {S::verdict_accepted}}, {"fail 9 no"}, 1},
      {{{S::cancelled}}, {"finish 0"}, 1},
      // Abandonment changes only an undecided outcome.
      {{{S::verdict_accepted}, {S::abandoned}}, {}, 0},
      {{{S::verdict_accepted}, {S::abandoned}, {S::offer_files}}, {"finish 2"}, 0},
      {{{S::abandoned}}, {"finish 0"}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto sink = std::make_shared<RecordingSink>();
    auto completion = DragCompletion::create(sink, false);
    int ended = 0;
    auto offer = drag_offer_completion(completion, [&] { ++ended; });
    for (auto s : cases[i].steps) apply(*completion, offer, s);
    EXPECT_EQ(sink->calls, cases[i].calls) << "case " << i;
    EXPECT_EQ(ended, cases[i].ended) << "case " << i;
  }
}

TEST(DragCompletion, AGivenEffectCompletesOnAcceptance) {
  auto sink = std::make_shared<RecordingSink>();
  auto completion = DragCompletion::create(sink, true);
  // The effect was preset to 2 at creation, so the verdict alone finishes the drop and the late
  // failure finds it settled.
  completion->settle(DropOutcome::accepted, kNoEffectYet, false);
  completion->deliver(data::new_status(data::Code::internal, "late"));
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"finish 2"}));
}

}  // namespace
}  // namespace desktop::session::filetransfer
