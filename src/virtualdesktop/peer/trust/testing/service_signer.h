#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "crypto/scoped_signing.h"
#include "virtualdesktop/peer/trust/service_keys.h"

// Test support: the service's side of the signatures, and a log sink.
namespace virtualdesktop::peer::testing {

// One service signing key under an id.
struct ServiceSigner {
  std::string key_id = "k1";
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();

  base::Bytes sign(std::string_view scope, std::span<const std::uint8_t> message) const {
    const auto signature = key.sign(crypto::scoped_signing_message(scope, message));
    return base::Bytes::copy_from(signature);
  }
  DecodedSigningKey signing_key() const { return {key_id, base::Bytes::copy_from(key.public_key())}; }
  ServiceKeys keys(std::string issuer) const {
    const DecodedSigningKey k = signing_key();
    return build_service_keys(std::move(issuer), std::span(&k, 1));
  }
};

// Installs itself as the log sink for its lifetime and keeps every record.
class LogCapture final : public base::log::Sink {
 public:
  struct Event {
    base::log::Level level;
    std::string target;
    std::string message;
    std::vector<base::log::Field> fields;
  };

  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    base::log::install(c, base::log::Filter(base::log::Level::trace));
    return c;
  }

  void write(const base::log::Record& r) override {
    std::lock_guard lock(mu_);
    events_.push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace virtualdesktop::peer::testing
