// Page messages as any page might post them, read by every sender's rules:
// nothing crashes or reads out of bounds, a message from an unknown window
// never decodes, the panel and the island read alike, and a terminal's
// Base64 input is exactly what the message's "data" spells.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/loop/page_message.h"
#include "base/base64.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

using app::loop::PageRole;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto unknown = app::loop::decode_page_message(text, PageRole::unknown);
  require(!unknown);
  auto panel = app::loop::decode_page_message(text, PageRole::panel);
  auto island = app::loop::decode_page_message(text, PageRole::island);
  require(panel.has_value() == island.has_value());
  if (!panel) require(panel.error().reason == island.error().reason);
  // No road decodes a text that holds a raw NUL byte.
  if (panel) require(text.find('\0') == std::string_view::npos);

  auto terminal = app::loop::decode_page_message(text, PageRole::terminal);
  if (terminal) {
    require(text.find('\0') == std::string_view::npos);
    auto& m = std::get<app::loop::TerminalMessage>(*terminal);
    auto* input = std::get_if<app::controller::TerminalInput>(&m);
    auto* bytes = input ? std::get_if<app::controller::terminal_input::Input>(input) : nullptr;
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (bytes && body.value("type", "") == "binary") {
      auto spelled = body.find("data");
      std::string data = spelled != body.end() && spelled->is_string() ? spelled->get<std::string>() : "";
      require(base::encode_base64(bytes->bytes) == data);
    }
  }
  return 0;
}
