#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norla::proto {

// Why a decode failed: one of the codec's fixed descriptions ("invalid
// varint", "buffer underflow", ...) and the (message, field) pairs of the
// fields it failed in, innermost first.
class DecodeError {
 public:
  using ContextEntry = std::pair<std::string, std::string>;

  DecodeError() = default;
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }
  const std::vector<ContextEntry>& context() const { return context_; }

  // Called by each enclosing field as the failure travels outwards.
  void push(std::string_view message, std::string_view field) {
    context_.emplace_back(std::string(message), std::string(field));
  }

  // "failed to decode Protobuf message: Close.reason_phrase: ServerMessage.message: <description>"
  std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string description_;
  std::vector<ContextEntry> context_;
};

}  // namespace norla::proto
