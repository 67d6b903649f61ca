/*
 * Keeps secrets in a map inside the store and hands out slots that are no more than a key and a
 * shared pointer to that store. Slots opened for the same service and user therefore see the same
 * secret, and a slot keeps its store alive. Secrets, faults and counters share one mutex, so slots
 * may be used from several threads.
 */
#include "platform/credentials/memory_credential_store.h"

namespace platform::testing {

class MemoryCredentialStore::Slot final : public CredentialSlot {
 public:
  Slot(std::shared_ptr<MemoryCredentialStore> store, Key key) : store_(std::move(store)), key_(std::move(key)) {}

  // The call is counted before the fault is looked up, so failed calls count too; `write` and
  // `remove` do the same. The stop is ignored because nothing here waits for a person.
  base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read(CredentialCallStop*) override {
    std::lock_guard lock(store_->mu_);
    ++store_->calls_.reads;
    if (store_->faults_.read) return base::make_unexpected(*store_->faults_.read);
    auto it = store_->secrets_.find(key_);
    // A missing secret is a success holding an empty optional, distinct from a stored secret of
    // zero bytes, which comes back as an empty vector.
    if (it == store_->secrets_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(it->second);
  }

  base::Result<void, std::string> write(std::span<const std::uint8_t> secret, CredentialCallStop*) override {
    std::lock_guard lock(store_->mu_);
    ++store_->calls_.writes;
    if (store_->faults_.write) return base::make_unexpected(*store_->faults_.write);
    store_->secrets_[key_] = std::vector<std::uint8_t>(secret.begin(), secret.end());
    return {};
  }

  base::Result<void, std::string> remove(CredentialCallStop*) override {
    std::lock_guard lock(store_->mu_);
    ++store_->calls_.removes;
    if (store_->faults_.remove) return base::make_unexpected(*store_->faults_.remove);
    // Erasing an absent key does nothing, so removing twice succeeds.
    store_->secrets_.erase(key_);
    return {};
  }

 private:
  std::shared_ptr<MemoryCredentialStore> store_;
  Key key_;
};

base::Result<std::shared_ptr<CredentialSlot>, std::string> MemoryCredentialStore::open(std::string_view service,
                                                                                       std::string_view user) {
  {
    std::lock_guard lock(mu_);
    if (faults_.open) return base::make_unexpected(*faults_.open);
  }
  // `shared_from_this` requires that the store is itself held by a shared pointer; one on the
  // stack would throw here.
  return std::shared_ptr<CredentialSlot>(
      std::make_shared<Slot>(shared_from_this(), Key(std::string(service), std::string(user))));
}

// Replaces the four faults together, so a field left empty clears that fault. Slots opened earlier
// are affected as well, since they look the faults up on each call.
void MemoryCredentialStore::set_faults(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

// Inspects the map directly: neither the faults nor the counters play a part, and the same holds
// for `put`.
std::optional<std::vector<std::uint8_t>> MemoryCredentialStore::secret(const std::string& service,
                                                                        const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(Key(service, user));
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MemoryCredentialStore::secret_text(const std::string& service,
                                                              const std::string& user) const {
  // The mutex is not recursive and `secret` takes it, so it must not be held here.
  auto bytes = secret(service, user);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void MemoryCredentialStore::put(const std::string& service, const std::string& user,
                                std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  secrets_[Key(service, user)] = std::move(bytes);
}

MemoryCredentialStore::Calls MemoryCredentialStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace platform::testing
