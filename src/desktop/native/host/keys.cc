/*
 * Turns a local key event into the code name and X11 keysym sent to the session, and remembers
 * pressed keys until they are released. The keysym comes first from the physical code where
 * position matters, then from the logical key, through fixed tables and small range calculations,
 * with 0 as the answer when nothing matches. Two predicates sort out input-method and composition
 * keys. The lookups keep no state; only HeldKeys does, and its entries are filed under a name that
 * stays usable when the code is empty.
 */
#include "desktop/native/host/keys.h"

#include <array>
#include <utility>

#include "desktop/native/host/text_units.h"

namespace desktop::native::host {
namespace {

using platform::window::Key;

struct Named {
  std::string_view name;
  std::uint32_t keysym;
};

// Keys whose code alone settles the keysym, so left and right stay distinct. Super and Meta
// spellings share values, so a code gives the same keysym before and after key_code_name renames
// it.
constexpr std::array<Named, 14> kPhysical{{
    {"AltLeft", 0xFFE9},
    {"AltRight", 0xFFEA},
    {"ControlLeft", 0xFFE3},
    {"ControlRight", 0xFFE4},
    {"SuperLeft", 0xFFEB},
    {"SuperRight", 0xFFEC},
    {"MetaLeft", 0xFFEB},
    {"MetaRight", 0xFFEC},
    {"ShiftLeft", 0xFFE1},
    {"ShiftRight", 0xFFE2},
    {"NumpadAdd", 0xFFAB},
    {"NumpadDecimal", 0xFFAE},
    {"NumpadDivide", 0xFFAF},
    {"NumpadMultiply", 0xFFAA},
}};

// Searched by logical key value, after the physical code has failed to decide. Modifiers here get
// their left-hand keysym, since no side is known by then.
constexpr std::array<Named, 40> kNamedKeys{{
    {"Alt", 0xFFE9},         {"AltGraph", 0xFE03},  {"CapsLock", 0xFFE5},  {"Control", 0xFFE3},
    {"NumLock", 0xFF7F},     {"ScrollLock", 0xFF14}, {"Shift", 0xFFE1},    {"Meta", 0xFFEB},
    {"Super", 0xFFEB},       {"Enter", 0xFF0D},     {"Tab", 0xFF09},       {"Space", 0x20},
    {"ArrowDown", 0xFF54},   {"ArrowLeft", 0xFF51}, {"ArrowRight", 0xFF53}, {"ArrowUp", 0xFF52},
    {"End", 0xFF57},         {"Home", 0xFF50},      {"PageDown", 0xFF56},  {"PageUp", 0xFF55},
    {"Backspace", 0xFF08},   {"Clear", 0xFF0B},     {"Delete", 0xFFFF},    {"Insert", 0xFF63},
    {"Redo", 0xFF66},        {"Undo", 0xFF65},      {"Cancel", 0xFF69},    {"ContextMenu", 0xFF67},
    {"Escape", 0xFF1B},      {"Execute", 0xFF62},   {"Find", 0xFF68},      {"Help", 0xFF6A},
    {"Pause", 0xFF13},       {"Select", 0xFF60},    {"PrintScreen", 0xFF61}, {"NumpadEnter", 0xFF8D},
    {"NumpadSubtract", 0xFFAD}, {"NumpadAdd", 0xFFAB}, {"NumpadDecimal", 0xFFAE}, {"NumpadDivide", 0xFFAF},
}};

constexpr std::array<std::string_view, 14> kModeKeys{
    "Alphanumeric", "Convert", "ModeChange", "NonConvert", "HangulMode", "HanjaMode", "Eisu",
    "Hankaku",      "Hiragana", "KanaMode",  "Katakana",   "Romaji",     "Zenkaku", "ZenkakuHankaku"};

template <std::size_t N>
std::optional<std::uint32_t> find(const std::array<Named, N>& table, std::string_view name) {
  for (const auto& n : table) {
    if (n.name == name) return n.keysym;
  }
  return std::nullopt;
}

// "F1" ... "F35".
std::optional<std::uint32_t> function_key(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // Rejects a leading zero, so "F05" is not taken for "F5".
  if (n < 1 || n > 35 || name[1] == '0') return std::nullopt;
  // The function keysyms are consecutive: "F2" gives 0xFFBE + 2 - 1 = 0xFFBF.
  return 0xFFBE + n - 1;
}

// Accepts exactly one code point; invalid UTF-8, empty text and longer text give 0.
std::uint32_t character_keysym(std::string_view text) {
  auto cps = decode_utf8(text);
  if (!cps || cps->size() != 1) return 0;
  char32_t c = (*cps)[0];
  // Printable Latin-1 characters are their own keysyms; the control ranges between and below fall
  // through to 0.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint32_t>(c);
  if (c < 0x100) return 0;
  // Other characters use X11's Unicode range: U+20AC becomes 0x10020AC.
  return 0x1000000 + static_cast<std::uint32_t>(c);
}

}  // namespace

std::string key_code_name(std::string_view code) {
  if (code == "SuperLeft" || code == "OSLeft") return "MetaLeft";
  if (code == "SuperRight" || code == "OSRight") return "MetaRight";
  if (code == "Super") return "Meta";
  if (code == "Unidentified") return {};
  return std::string(code);
}

std::uint32_t keysym_for_key(std::string_view code, const Key& key) {
  // Must precede the physical lookup, where "AltRight" would give 0xFFEA instead.
  if (key.kind == Key::Kind::named && key.value == "AltGraph") return 0xFE03;
  if (auto k = find(kPhysical, code)) return *k;
  if (code == "NumpadEnter") return 0xFF8D;
  if (code == "NumpadSubtract") return 0xFFAD;
  // A keypad digit keysym needs the key to produce a digit as well. When "Numpad8" acts as
  // ArrowUp, the named table answers with 0xFF52.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9' &&
      key.kind == Key::Kind::character && !key.value.empty() && key.value[0] >= '0' &&
      key.value[0] <= '9') {
    return 0xFFB0 + static_cast<std::uint32_t>(code[6] - '0');
  }
  switch (key.kind) {
    case Key::Kind::named:
      if (auto k = find(kNamedKeys, key.value)) return *k;
      if (auto k = function_key(key.value)) return *k;
      return 0;
    case Key::Kind::character:
      return character_keysym(key.value);
    case Key::Kind::dead:
    case Key::Kind::unidentified:
      return 0;
  }
  return 0;
}

bool key_kept_from_session(const Key& key) {
  if (key.kind != Key::Kind::named) return false;
  for (auto m : kModeKeys) {
    if (key.value == m) return true;
  }
  return false;
}

bool key_for_composition_only(const Key& key) {
  return key.kind == Key::Kind::dead || (key.kind == Key::Kind::named && key.value == "Process");
}

// An empty code, which key_code_name returns for "Unidentified", would make all such keys share
// one entry; the keysym tells them apart.
std::string held_key_name(std::string_view code, std::uint32_t keysym) {
  if (!code.empty()) return std::string(code);
  return "keysym:" + std::to_string(keysym);
}

std::optional<HeldKeys::Held> HeldKeys::release(const std::string& name) {
  auto it = held_.find(name);
  if (it == held_.end()) return std::nullopt;
  // Copied out first, because erasing invalidates the iterator and its entry.
  Held h = it->second;
  held_.erase(it);
  return h;
}

}  // namespace desktop::native::host
