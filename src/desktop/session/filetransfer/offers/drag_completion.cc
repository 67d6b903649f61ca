/*
 * Combines the two halves of a drop's answer, the verdict and the effect, keeping each under the
 * lock until together they decide something. Offer results enter through the completion built at
 * the end, which turns success into an effect and failure into a delivered status. Whichever call
 * sets the settled flag first makes the one sink call, and later calls return early.
 */
#include "desktop/session/filetransfer/offers/drag_completion.h"

#include <optional>
#include <utility>

namespace desktop::session::filetransfer {

std::shared_ptr<DragCompletion> DragCompletion::create(std::shared_ptr<DragCompletionSink> sink, bool effect_given) {
  return std::make_shared<DragCompletion>(PassKey{}, std::move(sink), effect_given ? 2 : kNoEffectYet);
}

void DragCompletion::settle(DropOutcome outcome, std::uint8_t effect, bool only_if_undecided) {
  std::optional<std::uint8_t> finished;
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    if (outcome != DropOutcome::undecided && (!only_if_undecided || outcome_ == DropOutcome::undecided)) {
      outcome_ = outcome;
    }
    // An effect of 3 leaves the stored one in place: with 2 stored, an acceptance passing 3
    // finishes with 2.
    if (effect == kNoEffectYet) {
      effect = effect_;
    } else {
      effect_ = effect;
    }
    switch (outcome_) {
      case DropOutcome::refused:
        finished = 0;
        break;
      case DropOutcome::accepted:
        if (effect != kNoEffectYet) finished = effect;
        break;
      // Without a verdict only effect 0 finishes the drop; 1 or 2 stays stored until an acceptance
      // arrives.
      case DropOutcome::undecided:
        if (effect == 0) finished = 0;
        break;
    }
    if (finished) settled_ = true;
  }
  if (finished) sink_->finish(*finished);
}

void DragCompletion::deliver(Status status) {
  if (status.code == static_cast<std::int32_t>(data::Code::cancelled)) {
    settle(DropOutcome::undecided, 0, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
  }
  sink_->fail(std::move(status));
}

OfferCompletion drag_offer_completion(std::shared_ptr<DragCompletion> completion, std::function<void()> mark_ended) {
  return [completion = std::move(completion), mark_ended = std::move(mark_ended)](OfferOutcome outcome) {
    if (outcome) {
      completion->settle(DropOutcome::undecided, outcome->empty() ? 1 : 2, false);
      return;
    }
    completion->deliver(std::move(outcome.error()));
    if (mark_ended) mark_ended();
  };
}

}  // namespace desktop::session::filetransfer
