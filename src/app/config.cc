/*
 * Turns the user's TOML settings into a Config and finds the per-user directory. Config::load
 * reads the file and hands its text to Config::parse, which starts from the defaults and passes
 * each top-level key to read_key to overwrite one field. The key readers return a finished message
 * on failure and nullopt on success; the first message ends the parse, so a caller gets a complete
 * Config or one error. CA files are only named while parsing; read_ca_files opens them later.
 */
#include "app/config.h"

#include <arpa/inet.h>

#include <cstring>
#include <system_error>

#include <toml++/toml.h>

#include "base/utf8.h"
#include "marquen/release/envelope.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace app {

base::Result<std::filesystem::path, std::string> config_dir() {
  auto folders = platform::known_folders();
  if (!folders) return base::make_unexpected(folders.error());
  std::filesystem::path dir = folders->local_app_data / kUserDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The conditions run left to right and share `ec`. The first `!ec` keeps an error from creating
  // the directory; the last one keeps an error from is_directory itself. Only a path that exists
  // without error and is no directory gets not_a_directory here.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return base::make_unexpected(ec.message());
  return dir;
}

Config Config::defaults() {
  // The service's own hosts are not known to this build; the defaults are
  // names under ".invalid" that never resolve, so that nothing leaves the
  // machine until "desktop.toml" names the real service.
  Config c;
  c.issuer = "https://id.norla.invalid/realms/user";
  c.client_id = "marquen-norla-desktop";
  c.account_api = "https://account.norla.invalid";
  c.norla_api = "https://api.norla.invalid";
  c.eventbus_api = "https://events.norla.invalid";
  c.eventbus_realtime = "wss://events.norla.invalid/realtime";
  c.console = "https://console.norla.invalid";
  c.project_domain = "norla.invalid";
  c.releases = "https://releases.norla.invalid";
  c.release_keys = {std::string(marquen::release::kDefaultReleaseKey)};
  return c;
}

namespace {

// Only the text of the unknown-key error comes from this list; read_key matches the names in its
// own chain. A new key must be added in both places, and the order here is the order the user
// sees.
constexpr std::string_view kKeys[] = {"issuer",  "client_id",      "account_api", "norla_api",
                                      "eventbus_api", "eventbus_realtime", "console",
                                      "project_domain", "releases", "release_keys", "ca_files", "addresses",
                                      "sessions"};
constexpr std::string_view kSessionKeys[] = {"udp_port"};

std::string where(const toml::source_region& r) {
  return "line " + std::to_string(r.begin.line) + ", column " + std::to_string(r.begin.column);
}

std::string_view type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string wrong_type(std::string_view key, const toml::node& n, std::string_view want) {
  return "invalid type for `" + std::string(key) + "` at " + where(n.source()) + ": expected " +
         std::string(want) + ", found " + std::string(type_name(n.type()));
}

template <std::size_t N>
std::string unknown_key(const toml::key& k, const std::string_view (&accepted)[N]) {
  std::string s = "unknown key `" + std::string(k.str()) + "` at " + where(k.source()) +
                  ", expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) s += ", ";
    s += "`" + std::string(accepted[i]) + "`";
  }
  return s;
}

// One IP address literal: dotted-decimal IPv4, or IPv6 text without
// brackets, zone or port.
std::optional<boost::asio::ip::address> parse_ip(const std::string& s) {
  // Sixteen bytes hold the larger of the two families; an IPv4 result fills the first four.
  // inet_pton writes network byte order, which is also what the Asio bytes_type expects, so the
  // bytes are copied without swapping.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), buf, 4);
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), buf, 16);
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

base::Result<std::string, std::string> text_value(std::string_view key, const toml::node& n) {
  if (!n.is_string()) return base::make_unexpected(wrong_type(key, n, "a string"));
  return n.as_string()->get();
}

// Returns nullopt on success. An empty table is accepted and leaves `udp_port` unset, which
// differs from an explicit 0.
std::optional<std::string> read_sessions(const toml::node& n, SessionsConfig& out) {
  const toml::table* t = n.as_table();
  if (!t) return wrong_type("sessions", n, "a table");
  for (auto&& [k, v] : *t) {
    if (k.str() != "udp_port") return unknown_key(k, kSessionKeys);
    if (!v.is_integer()) return wrong_type("udp_port", v, "an integer");
    std::int64_t port = v.as_integer()->get();
    // The range is checked on the 64-bit value, before the cast: 65536 would otherwise wrap to 0
    // and -1 to 65535, both of which look like valid ports.
    if (port < 0 || port > 65535) {
      return "invalid value for `udp_port` at " + where(v.source()) + ": " + std::to_string(port) +
             " is not a port number from 0 to 65535";
    }
    out.udp_port = static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// Applies one top-level key to `c` and returns nullopt, or returns the error text. Plain string
// settings share one path through a pointer to their field; their content is not checked, so an
// empty issuer passes. The remaining keys each have a branch that checks types down to the single
// element.
std::optional<std::string> read_key(const toml::key& k, const toml::node& v, Config& c) {
  std::string_view key = k.str();
  std::string* text = key == "issuer"              ? &c.issuer
                      : key == "client_id"         ? &c.client_id
                      : key == "account_api"       ? &c.account_api
                      : key == "norla_api"         ? &c.norla_api
                      : key == "eventbus_api"      ? &c.eventbus_api
                      : key == "eventbus_realtime" ? &c.eventbus_realtime
                      : key == "console"           ? &c.console
                      : key == "project_domain"    ? &c.project_domain
                      : key == "releases"          ? &c.releases
                                                   : nullptr;
  if (text) {
    auto s = text_value(key, v);
    if (!s) return s.error();
    *text = std::move(*s);
    return std::nullopt;
  }
  if (key == "ca_files") {
    const toml::array* a = v.as_array();
    if (!a) return wrong_type(key, v, "an array of strings");
    // Collected apart and moved in at the end, so a bad element leaves the field as it was. The
    // error then points at the element: in `ca_files = ["a", 2]` it names column 18.
    std::vector<std::filesystem::path> files;
    for (const toml::node& e : *a) {
      auto s = text_value("ca_files", e);
      if (!s) return wrong_type("ca_files", e, "a string");
      files.emplace_back(std::move(*s));
    }
    c.ca_files = std::move(files);
    return std::nullopt;
  }
  if (key == "release_keys") {
    const toml::array* a = v.as_array();
    if (!a) return wrong_type(key, v, "an array of strings");
    std::vector<std::string> keys;
    for (const toml::node& e : *a) {
      auto s = text_value("release_keys", e);
      if (!s) return wrong_type("release_keys", e, "a string");
      // The loaded key is used only as a check, so that a malformed one is reported with its
      // position; the Config keeps the text. The finished list replaces the built-in key instead
      // of adding to it, and an empty array leaves no keys.
      if (auto loaded = marquen::release::load_release_key(*s); !loaded) {
        return "invalid value for `release_keys` at " + where(e.source()) + ": " + loaded.error().text;
      }
      keys.push_back(std::move(*s));
    }
    c.release_keys = std::move(keys);
    return std::nullopt;
  }
  if (key == "addresses") {
    const toml::table* t = v.as_table();
    if (!t) return wrong_type(key, v, "a table of IP addresses");
    std::map<std::string, boost::asio::ip::address> addresses;
    for (auto&& [host, addr] : *t) {
      // The error names the host as well, as in `addresses.h`. A host name with dots must be
      // quoted in the file: a bare `api.example` is a TOML dotted key, so `api` would hold a table
      // and fail as not being a string.
      std::string entry = "addresses." + std::string(host.str());
      auto s = text_value(entry, addr);
      if (!s) return s.error();
      auto ip = parse_ip(*s);
      if (!ip) {
        return "invalid value for `" + entry + "` at " + where(addr.source()) + ": `" + *s +
               "` is not an IP address";
      }
      addresses.emplace(std::string(host.str()), *ip);
    }
    c.addresses = std::move(addresses);
    return std::nullopt;
  }
  if (key == "sessions") return read_sessions(v, c.sessions);
  return unknown_key(k, kKeys);
}

}  // namespace

// Syntax errors, repeated keys among them, leave toml++ as an exception and are turned into an
// error result here. The table iterates in key order, not file order, so with several bad keys the
// one reported need not be the first in the text.
base::Result<Config, std::string> Config::parse(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::make_unexpected(std::string(e.description()) + " at " + where(e.source()));
  }
  Config c = defaults();
  for (auto&& [k, v] : doc) {
    if (auto err = read_key(k, v, c)) return base::make_unexpected(std::move(*err));
  }
  return c;
}

base::Result<Config, std::string> Config::load(const std::filesystem::path& user_dir) {
  std::filesystem::path path = user_dir / "desktop.toml";
  auto fail = [&](const std::string& cause) {
    return base::make_unexpected(path.string() + ": " + cause);
  };
  auto text = platform::read_file(path);
  if (!text) {
    // Only a missing file means defaults. Other failures, such as a directory of that name, are
    // reported, so that settings the user did write are not silently ignored.
    if (text.error() == std::errc::no_such_file_or_directory) return defaults();
    return fail(text.error().message());
  }
  // Checked before parsing, so bad bytes give this fixed cause, without a line and column.
  if (!base::is_utf8(*text)) return fail("the file is not valid UTF-8");
  auto parsed = parse(*text);
  if (!parsed) return fail(parsed.error());
  return parsed;
}

// Joins the paths by text alone: nothing is looked up on disk, and ".." parts stay as they are.
std::filesystem::path ca_file_path(const std::filesystem::path& user_dir,
                                   const std::filesystem::path& entry) {
  return user_dir / entry;  // an absolute entry replaces the directory
}

// Element i of the result belongs to `config.ca_files[i]`. The bytes are passed on undecoded, with
// no check that they hold a certificate. One unreadable file fails the whole call and drops what
// was read before it; an empty list gives an empty result.
base::Result<std::vector<std::string>, std::string> read_ca_files(
    const std::filesystem::path& user_dir, const Config& config) {
  std::vector<std::string> out;
  out.reserve(config.ca_files.size());
  for (const auto& entry : config.ca_files) {
    std::filesystem::path path = ca_file_path(user_dir, entry);
    auto bytes = platform::read_file(path);
    if (!bytes) return base::make_unexpected(path.string() + ": " + bytes.error().message());
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace app
