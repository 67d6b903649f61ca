/*
 * Turns the configuration into one HTTP connector and a sign-in built on top of it. The address
 * overrides and certificate authorities go into the connector first, because the OIDC provider and
 * the account client both take its HTTP client. The stored sign-in is loaded last, since it takes
 * over the provider, the credential entry and the account client.
 */
#include "app/startup/clients.h"

#include <algorithm>

#include "account/v1/client.h"
#include "base/log.h"
#include "base/version.h"
#include "desktop/signin/oidc/credential_entry.h"
#include "desktop/signin/oidc/provider_http_client.h"

namespace app::startup {

namespace {
constexpr std::string_view kTarget = "marquen_norla_desktop";

// Works byte by byte without the locale, so "Api.Test" becomes "api.test" and the bytes of
// non-ASCII letters pass through unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

http::AddressTable address_overrides(const Config& config) {
  http::AddressTable table;
  for (const auto& [host, ip] : config.addresses) {
    // Names that differ only in case fall on one key, and the entry visited later replaces the
    // earlier one.
    table.insert_or_assign(ascii_lower(host), boost::asio::ip::tcp::endpoint(ip, 0));
  }
  return table;
}

base::Result<SharedClients, std::string> build_shared_clients(const base::Executor& executor, const Config& config,
                                                              const std::vector<std::string>& ca_files,
                                                              platform::CredentialStore& store) {
  std::vector<base::Bytes> authorities;
  authorities.reserve(ca_files.size());
  // The strings themselves are the authorities' bytes; no file is opened here.
  for (const auto& file : ca_files) authorities.push_back(base::Bytes::copy_from(std::string_view(file)));
  auto connector = http::build_http_client(executor, authorities, address_overrides(config), base::kUserAgent);
  // Returning here leaves the credential store untouched.
  if (!connector) return base::make_unexpected(connector.error().text());
  auto shared = std::make_shared<const http::Connector>(std::move(*connector));

  auto provider = desktop_signin::make_oidc_provider(config.issuer, config.client_id, shared->http);
  // Stays empty when the store cannot be opened, and the login is then loaded without an entry.
  std::optional<desktop_signin::CredentialEntry> entry;
  if (auto opened = desktop_signin::open_credential_entry(store, config.issuer, config.client_id)) {
    entry = std::move(*opened);
  } else {
    base::log::warn(kTarget, "no keychain: the sign-in lasts until the application quits",
                    {{"error", opened.error().text()}});
  }
  account::v1::AccountClient account(shared->http, config.account_api);
  auto login = desktop_signin::load_stored_sign_in(std::move(provider), std::move(entry), std::move(account));
  return SharedClients{std::move(shared), std::move(login)};
}

bool service_on_loopback(const Config& config) {
  // One loopback address among the overrides is enough; an empty table gives false.
  return std::any_of(config.addresses.begin(), config.addresses.end(),
                     [](const auto& entry) { return entry.second.is_loopback(); });
}

}  // namespace app::startup
