#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/async.h"
#include "base/result.h"
#include "desktop/signin/oidc/login.h"
#include "http/connector.h"
#include "platform/credentials/credential_store.h"

// The shared clients that start-up makes before the controller exists: the
// one HTTP client with its network context, and the process's sign-in.
namespace app::startup {

// The settings' "addresses" as fixed addresses, host names lower-cased
// (ASCII letters only), each on the port of the request (0).
http::AddressTable address_overrides(const Config& config);

// True when "addresses" sends a service name to this machine: its agents
// may then be here too, so the peer connections also try loopback, which
// WebRTC leaves out by default.
bool service_on_loopback(const Config& config);

struct SharedClients {
  std::shared_ptr<const http::Connector> connector;
  std::shared_ptr<desktop_signin::Login> login;
};

// The HTTP client with the extra certificate authorities (the bytes of each
// "ca_files" entry, in order), the address overrides and the program's user
// agent; then the OIDC provider, the credential entry from `store` and the
// account client, and the stored sign-in read through them. Only the HTTP
// client can fail (its text); a store that cannot be opened is logged and the
// sign-in then lasts until the program quits.
base::Result<SharedClients, std::string> build_shared_clients(const base::Executor& executor, const Config& config,
                                                              const std::vector<std::string>& ca_files,
                                                              platform::CredentialStore& store);

}  // namespace app::startup
