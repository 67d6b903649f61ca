/*
 * Turns state.json into a State and back. Reading goes from the strict JSON parser through
 * read_state, read_machine and read_rule, which accept an object or an array of the members in
 * order and pass the value's path along for error texts. An unreadable forwarding rule is left out
 * and noted; a bad value in another known member makes the whole file unusable, and State::load
 * then starts empty. As the next save replaces the file, load first tries to keep what it could
 * not read under a numbered name. Writing uses a fixed layout, built by hand.
 */
#include "app/state.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstring>
#include <nlohmann/json.hpp>

#include "app/strict_json.h"
#include "base/log.h"
#include "platform/files.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "marquen_norla_desktop::config";

using Json = nlohmann::json;

using Err = std::string;
template <typename T>
using R = base::Result<T, Err>;

// `where` is empty for the document itself and for a rule given to read_forward_rule; the text
// then stands without a path before it.
base::unexpected<Err> fail(const std::string& where, const std::string& what) {
  return base::make_unexpected(where.empty() ? what : where + ": " + what);
}

// What was found, as the readers' failures name it.
std::string unexpected(const Json& v) {
  // Scalars are quoted in the message, while arrays and objects are named by their kind alone,
  // which keeps a message short whatever they hold.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "an unexpected value";
  }
}

// A string "yes" as the agent setting of machine "a" gives: machines.a.ssh_agent: invalid type:
// string "yes", expected a boolean.
base::unexpected<Err> wrong_type(const std::string& where, const Json& v, std::string_view want) {
  return fail(where, "invalid type: " + unexpected(v) + ", expected " + std::string(want));
}

std::string member(const std::string& where, std::string_view name) {
  return where.empty() ? std::string(name) : where + "." + std::string(name);
}
std::string element(const std::string& where, std::size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

// A value name, or an object whose one member is the name with null.
template <typename E>
R<E> read_variant(const Json& v, const std::string& where, std::string_view first,
                  std::string_view second) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // {"local": null} means the same as "local". {"local": 1} fails because its value is not null,
    // and {} or an object with two members fails by its length.
    if (v.size() != 1) {
      return fail(where, "invalid length " + std::to_string(v.size()) + ", expected map with a single key");
    }
    auto it = v.begin();
    if (!it.value().is_null()) return wrong_type(where, it.value(), "unit");
    name = &it.key();
  } else {
    return wrong_type(where, v, "string or map");
  }
  // The names stand for the enumerators by position: the one with value 0 has to be `first` and
  // the one with value 1 `second`. Reordering ForwardWay or Protocol would swap the meanings
  // without an error.
  if (*name == first) return static_cast<E>(0);
  if (*name == second) return static_cast<E>(1);
  return fail(where, "unknown variant `" + *name + "`, expected `" + std::string(first) + "` or `" +
                         std::string(second) + "`");
}

R<SocketAddress> read_address(const Json& v, const std::string& where) {
  if (!v.is_string()) return wrong_type(where, v, "socket address");
  auto a = parse_socket_address(v.get_ref<const std::string&>());
  if (!a) return fail(where, "invalid socket address syntax");
  return *a;
}

// The four members in their order; a rule is taken whole or not at all.
constexpr std::string_view kRuleFields[] = {"direction", "protocol", "listen", "target"};

// Converts member `i` of a rule into `rule`.
R<void> read_rule_member(std::size_t i, const Json& v, const std::string& where, ForwardRule& rule) {
  const std::string at = member(where, kRuleFields[i]);
  // The cases are positions in kRuleFields, with 2 (listen) and 3 (target) sharing the default
  // branch. A change of order there has to be made here as well.
  switch (i) {
    case 0: {
      auto direction = read_variant<ForwardWay>(v, at, "local", "remote");
      if (!direction) return base::make_unexpected(direction.error());
      rule.direction = *direction;
      return {};
    }
    case 1: {
      auto protocol = read_variant<Protocol>(v, at, "tcp", "udp");
      if (!protocol) return base::make_unexpected(protocol.error());
      rule.protocol = *protocol;
      return {};
    }
    default: {
      auto address = read_address(v, at);
      if (!address) return base::make_unexpected(address.error());
      (i == 2 ? rule.listen : rule.target) = *address;
      return {};
    }
  }
}

// Member names are unique here: the strict parser refuses a repeated one
// ("duplicate field `name`").
R<ForwardRule> read_rule(const Json& v, const std::string& where) {
  ForwardRule rule;
  if (v.is_object()) {
    bool met[4] = {};
    // nlohmann::json keeps an object's members sorted by name, so of several bad members the first
    // by name is reported: direction, listen, protocol, target. Missing members are looked for
    // only afterwards, so a bad value is reported ahead of an absent one.
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto known = std::find(std::begin(kRuleFields), std::end(kRuleFields), it.key());
      if (known == std::end(kRuleFields)) continue;  // another member, whatever it holds
      const auto i = static_cast<std::size_t>(known - std::begin(kRuleFields));
      met[i] = true;
      if (auto ok = read_rule_member(i, it.value(), where, rule); !ok) return base::make_unexpected(ok.error());
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!met[i]) return fail(where, "missing field `" + std::string(kRuleFields[i]) + "`");
    }
    return rule;
  }
  if (v.is_array()) {
    if (v.size() < 4) {
      return fail(where, "invalid length " + std::to_string(v.size()) +
                             ", expected struct ForwardRule with 4 elements");
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto ok = read_rule_member(i, v[i], where, rule); !ok) return base::make_unexpected(ok.error());
    }
    // Surplus elements are refused only after the first four were converted: an array of five with
    // a bad direction reports the direction, not the length.
    if (v.size() > 4) {
      return fail(where, "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    return rule;
  }
  return wrong_type(where, v, "struct ForwardRule");
}

// A rule that cannot be read is left out and its failure noted in
// `unreadable`, so that one bad rule costs neither the machine's other rules
// nor the rest of the file.
R<MachineSettings> read_machine(const Json& v, const std::string& where, std::vector<std::string>& unreadable) {
  const Json* ssh = nullptr;
  const Json* forwards = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("ssh_agent"); it != v.end()) ssh = &*it;
    if (auto it = v.find("forwards"); it != v.end()) forwards = &*it;
  } else if (v.is_array()) {
    if (v.size() > 2) {
      return fail(where, "invalid length " + std::to_string(v.size()) +
                             ", expected at most 2 elements for machine settings");
    }
    // Elements missing at the end count as absent members, so [] is a machine with default
    // settings and [true] sets the agent alone. A rule, by contrast, needs all four of its
    // elements.
    if (v.size() > 0) ssh = &v[0];
    if (v.size() > 1) forwards = &v[1];
  } else {
    return wrong_type(where, v, "machine settings as an object or an array");
  }
  MachineSettings m;
  // An absent member keeps the default of MachineSettings. A null is not absent: it is refused as
  // a wrong type, here and for "forwards".
  if (ssh) {
    if (!ssh->is_boolean()) return wrong_type(member(where, "ssh_agent"), *ssh, "a boolean");
    m.ssh_agent = ssh->get<bool>();
  }
  if (forwards) {
    std::string at = member(where, "forwards");
    if (!forwards->is_array()) return wrong_type(at, *forwards, "an array of forwarding rules");
    for (std::size_t i = 0; i < forwards->size(); ++i) {
      // The path names the rule by its index from 0. A bad listen address in the third rule of
      // machine "a" is noted as: machines.a.forwards[2].listen: invalid socket address syntax.
      auto rule = read_rule((*forwards)[i], element(at, i));
      if (rule) {
        m.forwards.push_back(*rule);
      } else {
        unreadable.push_back(std::move(rule.error()));
      }
    }
  }
  return m;
}

R<State> read_state(const Json& v) {
  const Json* project = nullptr;
  const Json* machines = nullptr;
  const Json* sequence = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("project_id"); it != v.end()) project = &*it;
    if (auto it = v.find("machines"); it != v.end()) machines = &*it;
    if (auto it = v.find("update_sequence"); it != v.end()) sequence = &*it;
  } else if (v.is_array()) {
    if (v.size() > 3) {
      return fail("", "invalid length " + std::to_string(v.size()) +
                          ", expected at most 3 elements for the state");
    }
    if (v.size() > 0) project = &v[0];
    if (v.size() > 1) machines = &v[1];
    if (v.size() > 2) sequence = &v[2];
  } else {
    return wrong_type("", v, "the state as an object or an array");
  }
  State s;
  // Null and an absent member both mean that no project is chosen; write_state writes null for it.
  if (project && !project->is_null()) {
    if (!project->is_string()) return wrong_type("project_id", *project, "a string or null");
    s.project_id = project->get<std::string>();
  }
  if (machines) {
    if (!machines->is_object()) return wrong_type("machines", *machines, "an object");
    for (auto it = machines->begin(); it != machines->end(); ++it) {
      auto m = read_machine(it.value(), "machines." + it.key(), s.unreadable_rules);
      // The leniency ends at the rules: one machine whose own settings have a wrong type fails the
      // whole state, and load then treats the file as unreadable.
      if (!m) return base::make_unexpected(m.error());
      s.machines.emplace(it.key(), std::move(*m));
    }
  }
  if (sequence) {
    // nlohmann::json stores a non-negative integer as unsigned, so ordinary numbers are taken
    // here. A negative one such as -5 is refused for its value further down, while 1.0 or "1" is
    // refused for its type.
    if (sequence->is_number_unsigned()) {
      s.update_sequence = sequence->get<std::uint64_t>();
    } else if (sequence->is_number_integer() && sequence->get<std::int64_t>() == 0) {
      s.update_sequence = 0;  // "-0"
    } else if (sequence->is_number_integer()) {
      return fail("update_sequence", "invalid value: " + sequence->dump() +
                                         ", expected a non-negative integer");
    } else {
      return wrong_type("update_sequence", *sequence, "a non-negative integer");
    }
  }
  return s;
}

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::", and IPv4-mapped as ::ffff:a.b.c.d.
std::string format_v6(const boost::asio::ip::address_v6& a) {
  auto bytes = a.to_bytes();
  unsigned words[8];
  // The bytes are in network order, so 20 01 becomes the group 2001.
  for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  char buf[64];
  if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0 &&
      words[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Only a longer run replaces the one found, so the first of equal runs stays. In
    // 2001:0:0:1:0:0:0:1 the run of two at group 1 gives way to the run of three at group 4.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run: with the run of three at
      // group 4, i becomes 6 here and 7 on the next round.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or straight after "::", so the same address comes out as
    // 2001:0:0:1::1.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", words[i]);
    out += buf;
  }
  return out;
}

std::optional<std::uint64_t> decimal(std::string_view s, std::size_t max_digits, std::uint64_t max) {
  // The digit limit is checked before converting, so v cannot overflow: the callers allow at most
  // 10 digits, far within 64 bits. Signs and spaces are refused, but leading zeros count as
  // digits, so as a port "00080" is 80 and "000080" is refused.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, the bytes of UTF-8 text beyond ASCII are negative and would pass the
    // test for control characters below; as unsigned values they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void newline(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(2 * level), ' ');
}

// `level` is the depth of the line with the opening brace: members go one deeper and the closing
// brace comes back to it. The caller places the first indent and the commas between rules.
void write_rule(std::string& out, const ForwardRule& r, int level) {
  out += '{';
  newline(out, level + 1);
  out += "\"direction\": ";
  out += r.direction == ForwardWay::local ? "\"local\"" : "\"remote\"";
  out += ',';
  newline(out, level + 1);
  out += "\"protocol\": ";
  out += r.protocol == Protocol::tcp ? "\"tcp\"" : "\"udp\"";
  out += ',';
  newline(out, level + 1);
  out += "\"listen\": ";
  append_string(out, format_socket_address(r.listen));
  out += ',';
  newline(out, level + 1);
  out += "\"target\": ";
  append_string(out, format_socket_address(r.target));
  newline(out, level);
  out += '}';
}

void write_machine(std::string& out, const MachineSettings& m, int level) {
  out += '{';
  newline(out, level + 1);
  out += "\"ssh_agent\": ";
  out += m.ssh_agent ? "true" : "false";
  out += ',';
  newline(out, level + 1);
  out += "\"forwards\": ";
  if (m.forwards.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (std::size_t i = 0; i < m.forwards.size(); ++i) {
      if (i) out += ',';
      // write_state writes machines at level 2, so "forwards" stands at level 3 and its rules at
      // level 4, eight spaces in.
      newline(out, level + 2);
      write_rule(out, m.forwards[i], level + 2);
    }
    newline(out, level + 1);
    out += ']';
  }
  newline(out, level);
  out += '}';
}

// Moves `from` (an unusable "state.json", or a copy of one) to the first
// free "state.json.unreadable-N" beside `path`.
base::Result<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& path,
                                                                const std::filesystem::path& from) {
  std::error_code last;
  // An earlier kept file is never replaced: with numbers 1 and 2 taken, the file gets 3. Only a
  // taken name moves the search on; another error ends it at once and is returned, as is the last
  // one after 1000 taken names.
  for (int n = 1; n <= 1000; ++n) {
    std::filesystem::path aside = path;
    aside += ".unreadable-" + std::to_string(n);
    auto moved = platform::rename_no_replace(from, aside);
    if (moved) return aside;
    last = moved.error();
    if (last != std::errc::file_exists) break;
  }
  return base::make_unexpected(last);
}

// Copies `bytes` to the first free "state.json.unreadable-N", leaving the
// file itself in place.
base::Result<std::filesystem::path, std::error_code> copy_aside(const std::filesystem::path& path,
                                                                std::string_view bytes) {
  // The bytes go to "state.json.copy" first and get their numbered name by a rename, so a numbered
  // name appears only once its content has been written.
  std::filesystem::path copy = path;
  copy += ".copy";
  std::filesystem::path temporary = copy;
  temporary += ".new";
  if (auto written = platform::replace_file(copy, temporary, bytes); !written) {
    return base::make_unexpected(written.error());
  }
  auto kept = keep_aside(path, copy);
  if (!kept) {
    // The copy found no numbered name and is removed. An error in doing so is dropped, so that the
    // caller hears why the keeping failed.
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
  }
  return kept;
}

}  // namespace

base::Result<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  auto bad = [&] { return base::make_unexpected("invalid socket address `" + std::string(text) + "`"); };
  SocketAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[fe80::1%3]:22" the bracket closes at index 10, which leaves "fe80::1%3" inside and "22"
    // as the port; the scope 3 is then cut off before the address is parsed.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    std::string_view inside = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::uint32_t scope = 0;
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      // The scope has to be a number that fits 32 bits; an interface name, as in "%eth0", is
      // refused.
      auto s = decimal(inside.substr(pct + 1), 10, 0xFFFFFFFFu);
      if (!s) return bad();
      scope = static_cast<std::uint32_t>(*s);
      inside = inside.substr(0, pct);
    }
    // inet_pton reads up to a terminating zero, which a string_view does not promise, so the part
    // is copied.
    std::string addr(inside);
    boost::asio::ip::address_v6::bytes_type b;
    if (inet_pton(AF_INET6, addr.c_str(), b.data()) != 1) return bad();
    out.address = boost::asio::ip::address_v6(b, scope);
  } else {
    // An IPv6 address without brackets gets here too: "::1:80" is split at its last colon, and
    // "::1" then fails as an IPv4 address.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    std::string addr(text.substr(0, colon));
    port = text.substr(colon + 1);
    boost::asio::ip::address_v4::bytes_type b;
    if (inet_pton(AF_INET, addr.c_str(), b.data()) != 1) return bad();
    out.address = boost::asio::ip::address_v4(b);
  }
  // 65536 has five digits as well, so the upper bound is what refuses it. Port 0 is accepted.
  auto p = decimal(port, 5, 65535);
  if (!p) return bad();
  out.port = static_cast<std::uint16_t>(*p);
  return out;
}

std::string format_socket_address(const SocketAddress& a) {
  std::string port = std::to_string(a.port);
  if (a.address.is_v4()) return a.address.to_v4().to_string() + ":" + port;
  const auto v6 = a.address.to_v6();
  std::string out = "[" + format_v6(v6);
  // Written as a number and only when it is not 0, the form that parse_socket_address reads back.
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out + "]:" + port;
}

base::Result<ForwardRule, std::string> read_forward_rule(const nlohmann::json& value) {
  return read_rule(value, "");
}

base::Result<State, std::string> parse_state(std::string_view bytes) {
  auto doc = parse_strict_json(bytes);
  if (!doc) return base::make_unexpected(doc.error());
  return read_state(*doc);
}

// Neither `path` nor `unreadable_rules` is written, so the first save after a load drops the
// unreadable rules from the file for good.
std::string write_state(const State& s) {
  std::string out = "{";
  newline(out, 1);
  out += "\"project_id\": ";
  if (s.project_id) {
    append_string(out, *s.project_id);
  } else {
    out += "null";
  }
  out += ',';
  newline(out, 1);
  out += "\"machines\": ";
  if (s.machines.empty()) {
    out += "{}";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [id, m] : s.machines) {
      if (!first) out += ',';
      first = false;
      newline(out, 2);
      append_string(out, id);
      out += ": ";
      write_machine(out, m, 2);
    }
    newline(out, 1);
    out += '}';
  }
  out += ',';
  newline(out, 1);
  out += "\"update_sequence\": " + std::to_string(s.update_sequence);
  out += "\n}";
  return out;
}

// Returns a usable state whatever it finds, with `path` set so that save() knows where to write. A
// missing file is an ordinary first start and logs nothing; other failures to read or parse are
// logged and start over.
State State::load(const std::filesystem::path& user_dir) {
  std::filesystem::path path = user_dir / "state.json";
  auto empty = [&] {
    State s;
    s.path = path;
    return s;
  };
  std::string error;
  if (auto bytes = platform::read_file(path); !bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return empty();
    error = bytes.error().message();
  } else if (auto parsed = parse_state(*bytes); !parsed) {
    error = parsed.error();
  } else {
    parsed->path = path;
    if (!parsed->unreadable_rules.empty()) {
      // The next save writes the file without them: keep it as it was.
      auto kept = copy_aside(path, *bytes);
      // The file is copied once, however many rules were bad, and each rule's warning names that
      // one copy or the reason there is none.
      for (const auto& rule_error : parsed->unreadable_rules) {
        if (kept) {
          base::log::warn(kTarget, "a forwarding rule of state.json is unreadable and is left out",
                          {{"error", rule_error}, {"kept_as", kept->string()}});
        } else {
          base::log::warn(kTarget, "a forwarding rule of state.json is unreadable and is left out",
                          {{"error", rule_error}, {"keep_error", kept.error().message()}});
        }
      }
    }
    return std::move(*parsed);
  }
  // The next save would replace the file; keep what it held aside first.
  auto kept = keep_aside(path, path);
  if (kept) {
    base::log::warn(kTarget, "state.json is unreadable and starts over",
                    {{"error", error}, {"kept_as", kept->string()}});
  } else {
    base::log::warn(kTarget, "state.json is unreadable and starts over",
                    {{"error", error}, {"keep_error", kept.error().message()}});
  }
  return empty();
}

void State::save() const {
  std::filesystem::path temporary = path;
  // The extension ".json" is replaced as a whole, so "state.json" gives "state.json.new" in the
  // same folder.
  temporary.replace_extension(".json.new");
  auto written = platform::replace_file(path, temporary, write_state(*this));
  // A failed write is logged and not reported to the caller; the state in memory is unchanged, and
  // a later save tries again with all of it.
  if (!written) {
    base::log::warn(kTarget, "state.json cannot be written", {{"error", written.error().message()}});
  }
}

}  // namespace app
