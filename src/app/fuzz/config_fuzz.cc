// "desktop.toml" as the client reads it at start. A settings text that reads
// agrees with toml++'s own view of the same text key by key, missing keys
// keep the built-in values, and reading is the same every time; a text that
// does not read says why and where.

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = app::Config::parse(text);
  if (!config) {
    require(!config.error().empty());
    return 0;
  }
  require(app::Config::parse(text) == config);

  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    require(false);
  }
  const auto defaults = app::Config::defaults();
  const std::pair<const char*, std::string app::Config::*> strings[] = {
      {"issuer", &app::Config::issuer},
      {"client_id", &app::Config::client_id},
      {"account_api", &app::Config::account_api},
      {"norla_api", &app::Config::norla_api},
      {"eventbus_api", &app::Config::eventbus_api},
      {"eventbus_realtime", &app::Config::eventbus_realtime},
      {"console", &app::Config::console},
      {"project_domain", &app::Config::project_domain},
  };
  for (const auto& [key, member] : strings) {
    if (const auto* node = doc.get(key)) {
      require(node->is_string() && node->as_string()->get() == (*config).*member);
    } else {
      require((*config).*member == defaults.*member);
    }
  }
  if (const auto* node = doc.get("ca_files")) {
    require(node->is_array() && node->as_array()->size() == config->ca_files.size());
  } else {
    require(config->ca_files == defaults.ca_files);
  }
  if (const auto* node = doc.get("addresses")) {
    require(node->is_table() && node->as_table()->size() == config->addresses.size());
  } else {
    require(config->addresses == defaults.addresses);
  }
  const auto port = doc["sessions"]["udp_port"].value<std::int64_t>();
  require(port.has_value() == config->sessions.udp_port.has_value());
  if (port) require(*port == *config->sessions.udp_port);
  return 0;
}
