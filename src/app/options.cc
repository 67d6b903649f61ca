/*
 * Turns the process arguments into startup decisions: a version request, an optional handshake,
 * and whether to show the panel. The functions share no state and can be called in any order. The
 * handshake parser gets its two values from base::Uuid and parse_u32 and passes their error texts
 * on unchanged.
 */
#include "app/options.h"

#include <string_view>

#include "base/utf8.h"

namespace app {

bool is_version_request(Arguments args) { return args.size() == 1 && args[0] == "--version"; }

base::Result<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return base::make_unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // Catches a lone "+", which would otherwise skip the loop and come back as 0.
  if (digits.empty()) return base::make_unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::make_unexpected(std::string("invalid digit found in string"));
    // Accumulation stops once the value passes 32 bits, so the 64-bit sum cannot wrap. The scan
    // goes on, so "4294967296x" is reported as an invalid digit rather than as too large.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      too_large = value > 0xFFFFFFFFu;
    }
  }
  if (too_large) return base::make_unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::uint32_t>(value);
}

base::Result<std::optional<StartupHandshake>, std::string> parse_startup_handshake(Arguments args) {
  auto fail = [](std::string text) { return base::make_unexpected(std::move(text)); };
  std::optional<base::Uuid> id;
  std::optional<std::uint32_t> parent;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--startup-report") {
      if (id) return fail("启动握手参数重复");
      if (i + 1 == args.size()) return fail("缺少启动握手编号");
      const std::string& value = args[++i];
      if (!base::is_utf8(value)) return fail("启动握手编号不是 UTF-8");
      auto parsed = base::Uuid::parse(value);
      if (!parsed) return fail(std::move(parsed.error().message));
      id = *parsed;
    } else if (arg == "--startup-parent") {
      if (parent) return fail("启动进程参数重复");
      if (i + 1 == args.size()) return fail("缺少启动进程编号");
      const std::string& value = args[++i];
      if (!base::is_utf8(value)) return fail("启动进程编号不是 UTF-8");
      auto parsed = parse_u32(value);
      if (!parsed) return fail(std::move(parsed.error()));
      if (*parsed == 0) return fail("启动进程编号无效");
      parent = *parsed;
    }
  }
  // Exactly one of the two present is an error. Past this line both are set or both are empty, so
  // testing id alone is enough before reading parent.
  if (id.has_value() != parent.has_value()) return fail("启动握手参数不完整");
  if (!id) return std::optional<StartupHandshake>();
  return std::optional<StartupHandshake>(StartupHandshake{*id, *parent});
}

bool wants_panel_at_start(Arguments args) {
  for (const auto& a : args) {
    if (a == "--show-panel" || a == "--notification-activation") return true;
  }
  return false;
}

}  // namespace app
