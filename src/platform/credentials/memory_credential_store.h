#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials/credential_store.h"

namespace platform::testing {

// A credential store held in memory, for tests: every operation can be made
// to fail with a given description, and the stored secrets and the calls made
// can be inspected.
class MemoryCredentialStore final : public CredentialStore,
                                    public std::enable_shared_from_this<MemoryCredentialStore> {
 public:
  struct Faults {
    std::optional<std::string> open;
    std::optional<std::string> read;
    std::optional<std::string> write;
    std::optional<std::string> remove;
  };
  struct Calls {
    std::size_t reads = 0;
    std::size_t writes = 0;
    std::size_t removes = 0;
  };

  base::Result<std::shared_ptr<CredentialSlot>, std::string> open(std::string_view service,
                                                                  std::string_view user) override;

  void set_faults(Faults faults);
  // The secret stored under the name, or nothing.
  std::optional<std::vector<std::uint8_t>> secret(const std::string& service, const std::string& user) const;
  std::optional<std::string> secret_text(const std::string& service, const std::string& user) const;
  void put(const std::string& service, const std::string& user, std::vector<std::uint8_t> bytes);
  Calls calls() const;

 private:
  class Slot;
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mu_;
  Faults faults_;
  Calls calls_;
  std::map<Key, std::vector<std::uint8_t>> secrets_;
};

}  // namespace platform::testing
