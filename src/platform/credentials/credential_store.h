#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

// Ends a credential call from another thread: one that waits on the person
// (a prompt shown for it) has no time limit but this. A stop requested
// before the call begins ends it as soon as it begins.
class CredentialCallStop {
 public:
  // Any thread.
  void request() {
    std::lock_guard lock(mu_);
    if (std::exchange(requested_, true)) return;
    if (action_) action_();
  }
  bool requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // For stores: what a request does while the call runs (at once when one
  // came already); an empty action ends that. The action runs under the
  // stop's lock: once cleared, it is not running.
  void set_action(std::function<void()> action) {
    std::lock_guard lock(mu_);
    action_ = std::move(action);
    if (requested_ && action_) action_();
  }

 private:
  mutable std::mutex mu_;
  bool requested_ = false;
  std::function<void()> action_;
};

// One named secret of the user's credential store. The calls block, each
// for at most the store's time limit while nothing is shown to the person;
// a call that shows the person a prompt (to unlock the keyring) waits for
// the person, until `stop` is requested. A call that gets no answer, or is
// stopped, fails; failures carry the store's own description. `stop` may be
// null: then nothing but the person ends a prompt.
class CredentialSlot {
 public:
  virtual ~CredentialSlot() = default;

  // The stored bytes, or nothing when no secret is stored under the name.
  virtual base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read(CredentialCallStop* stop) = 0;
  // Stores `secret`, replacing an earlier one.
  virtual base::Result<void, std::string> write(std::span<const std::uint8_t> secret, CredentialCallStop* stop) = 0;
  // Removes the secret; a secret that is not there counts as removed.
  virtual base::Result<void, std::string> remove(CredentialCallStop* stop) = 0;
};

// The user's credential store, which keeps its secrets encrypted at rest and
// for this user only.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Names one entry by service and user. Opening neither reads nor creates
  // the secret; it fails when the store cannot be reached at all, so callers
  // can fall back to keeping the secret in memory.
  virtual base::Result<std::shared_ptr<CredentialSlot>, std::string> open(std::string_view service,
                                                                          std::string_view user) = 0;
};

// How long one call to the credential store may take, besides the time the
// person takes with a prompt, before it fails with "the Secret Service did
// not answer in time".
inline constexpr std::chrono::milliseconds kCredentialCallLimit{10000};

// The store of this desktop session: the Secret Service on the session bus.
// Without a session bus, or with nobody answering for the Secret Service,
// every `open` fails.
std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds call_limit = kCredentialCallLimit);

}  // namespace platform
