/*
 * Models who holds the selection with one counter: `external_copy`, `publish` and `withdraw` each
 * advance `sequence_`, and a read naming an older number is answered `superseded`. A publication
 * fills `held_` and empties `external_`; a copy by another program does the reverse, so at most
 * one side has content. All state is guarded by `mu_`. The three changes copy the listener under
 * the lock and call it after unlocking, because the mutex is not recursive and a listener that
 * called back in would otherwise deadlock.
 */
#pragma once

// A scriptable clipboard selection for tests of the clipboard logic: other
// programs' copies are scripted with `external_copy`, publications are
// recorded and their sources can be read back as a local reader would.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11data/selection_clipboard.h"

namespace platform::x11data::testing {

class FakeSelectionClipboard final : public SelectionClipboard {
 public:
  using TargetsReply = base::ReplySender<base::Result<std::vector<std::string>, ReadError>>;

  std::uint64_t sequence() const override {
    std::lock_guard lock(mu_);
    return sequence_;
  }
  void set_change_listener(std::function<void(ClipboardChange)> listener) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }

  // Another program copies `content` (target to bytes); gives the new number.
  std::uint64_t external_copy(std::map<std::string, std::string> content) {
    // Starting from `sequence_` 1, the first copy gives 2. Scripted failures are not cleared here,
    // so they also apply to the new content.
    std::function<void(ClipboardChange)> l;
    std::uint64_t seq;
    {
      std::lock_guard lock(mu_);
      seq = ++sequence_;
      external_ = std::move(content);
      held_.reset();
      l = listener_;
    }
    if (l) l({seq, false});
    return seq;
  }
  // Makes reads of `target` fail like this.
  void fail_reads(std::string target, ReadError error) {
    std::lock_guard lock(mu_);
    // A second failure for the same target replaces the first, and the target need not exist in
    // the current content.
    failures_[std::move(target)] = error;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // While held, target listings wait, and are answered on release as the
  // clipboard is then (as a slow owner answers after a newer copy).
  void hold_target_reads() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release_target_reads() {
    // The queue is swapped out under the lock and replayed without it, since `read_targets` locks
    // `mu_` itself. `holding_ = false` must come first, or the replay would queue the listings
    // again. Example: a listing queued at 2, then a copy that makes the number 3, is answered
    // `superseded` on release.
    std::vector<std::pair<std::uint64_t, TargetsReply>> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held.swap(held_reads_);
    }
    for (auto& [sequence, reply] : held) read_targets(sequence, std::move(reply));
  }

  void read_targets(std::uint64_t sequence, TargetsReply reply) override {
    std::lock_guard lock(mu_);
    if (holding_) return (void)held_reads_.emplace_back(sequence, std::move(reply));
    if (sequence != sequence_) return (void)reply.send(base::make_unexpected(ReadError::superseded));
    // The two protocol targets come first, then the scripted ones in the map's sorted order. After
    // a publication only these two are listed, as `external_` is empty.
    std::vector<std::string> names = {"TARGETS", "TIMESTAMP"};
    for (const auto& [t, bytes] : external_) names.push_back(t);
    reply.send(std::move(names));
  }
  void read_target(std::uint64_t sequence, std::string target, std::uint64_t max_bytes,
                   base::ReplySender<base::Result<std::vector<std::uint8_t>, ReadError>> reply) override {
    std::lock_guard lock(mu_);
    // Counted before any check, so superseded, failed and refused reads count too; target listings
    // do not.
    ++reads_;
    if (sequence != sequence_) return (void)reply.send(base::make_unexpected(ReadError::superseded));
    // A scripted failure is looked up before the content, so it wins even for a target that was
    // never copied. A stale sequence still takes precedence over it.
    if (auto f = failures_.find(target); f != failures_.end()) return (void)reply.send(base::make_unexpected(f->second));
    auto it = external_.find(target);
    if (it == external_.end()) return (void)reply.send(base::make_unexpected(ReadError::refused));
    // The limit is inclusive: 5 bytes with `max_bytes` 5 are served, with 4 they are `too_large`.
    if (it->second.size() > max_bytes) return (void)reply.send(base::make_unexpected(ReadError::too_large));
    reply.send(std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
  }

  struct Held {
    std::uint64_t id = 0;
    std::vector<std::string> targets;
    std::shared_ptr<TargetSource> source;
  };
  void publish(std::uint64_t id, std::uint64_t expected_sequence, std::vector<std::string> targets,
               std::shared_ptr<TargetSource> source, base::ReplySender<PublishOutcome> reply) override {
    std::function<void(ClipboardChange)> l;
    std::uint64_t seq;
    {
      std::lock_guard lock(mu_);
      // A publisher that still holds the selection may replace its own content with an outdated
      // number. Example: publishing with 1 expected gives 2, and publishing again with 1 still
      // expected gives 3; after an external copy makes it 4, expecting 3 gets `nullopt`.
      bool ours = held_ && held_sequence_ == sequence_;
      if (expected_sequence != sequence_ && !ours) return (void)reply.send(std::nullopt);
      seq = ++sequence_;
      held_ = Held{id, std::move(targets), std::move(source)};
      held_sequence_ = seq;
      external_.clear();
      l = listener_;
    }
    // The listener hears of the change before the publisher gets its reply.
    if (l) l({seq, true});
    reply.send(Published{seq});
  }
  void withdraw(std::uint64_t id) override {
    std::function<void(ClipboardChange)> l;
    std::uint64_t seq;
    {
      std::lock_guard lock(mu_);
      // An id that was already replaced or overtaken by another copy changes nothing and notifies
      // nobody.
      if (!held_ || held_->id != id) return;
      held_.reset();
      seq = ++sequence_;
      l = listener_;
    }
    if (l) l({seq, false});
  }
  bool holds(std::uint64_t id, std::uint64_t sequence) const override {
    std::lock_guard lock(mu_);
    return held_ && held_->id == id && held_sequence_ == sequence && sequence_ == sequence;
  }
  std::optional<Held> held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t sequence_ = 1;
  std::function<void(ClipboardChange)> listener_;
  std::map<std::string, std::string> external_;
  std::map<std::string, ReadError> failures_;
  bool holding_ = false;
  std::vector<std::pair<std::uint64_t, TargetsReply>> held_reads_;
  std::optional<Held> held_;
  std::uint64_t held_sequence_ = 0;
  int reads_ = 0;
};

}  // namespace platform::x11data::testing
