#pragma once

#include <atomic>
#include <optional>

#include "platform/clipboard/clipboard.h"

namespace platform::clipboard::testing {

// A clipboard sequence the test moves on.
class FakeClipboardSequence final : public ClipboardSequence {
 public:
  std::uint64_t sequence() const override { return value_.load(); }
  void bump() { ++value_; }
  void set(std::uint64_t v) { value_ = v; }

 private:
  std::atomic<std::uint64_t> value_{1};
};

// A text clipboard that can refuse writes; every write bumps the sequence
// it is given, as a new owner would.
class FakeTextClipboard final : public TextClipboard {
 public:
  explicit FakeTextClipboard(FakeClipboardSequence* sequence = nullptr) : sequence_(sequence) {}
  std::string text() override { return text_; }
  base::Result<void, std::string> set_text(std::string_view text) override {
    if (refusal_) return base::make_unexpected(*refusal_);
    text_ = std::string(text);
    if (sequence_) sequence_->bump();
    return {};
  }
  // Another program copies text.
  void copy_from_elsewhere(std::string text) {
    text_ = std::move(text);
    if (sequence_) sequence_->bump();
  }
  void refuse_writes(std::optional<std::string> error) { refusal_ = std::move(error); }

 private:
  FakeClipboardSequence* sequence_;
  std::string text_;
  std::optional<std::string> refusal_;
};

}  // namespace platform::clipboard::testing
