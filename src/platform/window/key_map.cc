/*
 * Translates X11 key input with two lookup tables and xkbcommon. The physical side takes a
 * keycode, removes the X11 offset and finds its code name, independent of the layout. The logical
 * side takes a keysym and tries named keys, function keys, dead keys and typed text in that order,
 * with unidentified as the last resort. The functions keep no state, and key_for_keysym relies on
 * text_for_keysym for its characters, so the two agree on what counts as text.
 */
#include "platform/window/key_map.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace platform::window {

namespace {

// Linux input event codes (the X11 keycode minus 8) and their W3C names.
constexpr std::pair<std::uint16_t, std::string_view> kCodes[] = {
    {1, "Escape"},          {2, "Digit1"},         {3, "Digit2"},          {4, "Digit3"},
    {5, "Digit4"},          {6, "Digit5"},         {7, "Digit6"},          {8, "Digit7"},
    {9, "Digit8"},          {10, "Digit9"},        {11, "Digit0"},         {12, "Minus"},
    {13, "Equal"},          {14, "Backspace"},     {15, "Tab"},            {16, "KeyQ"},
    {17, "KeyW"},           {18, "KeyE"},          {19, "KeyR"},           {20, "KeyT"},
    {21, "KeyY"},           {22, "KeyU"},          {23, "KeyI"},           {24, "KeyO"},
    {25, "KeyP"},           {26, "BracketLeft"},   {27, "BracketRight"},   {28, "Enter"},
    {29, "ControlLeft"},    {30, "KeyA"},          {31, "KeyS"},           {32, "KeyD"},
    {33, "KeyF"},           {34, "KeyG"},          {35, "KeyH"},           {36, "KeyJ"},
    {37, "KeyK"},           {38, "KeyL"},          {39, "Semicolon"},      {40, "Quote"},
    {41, "Backquote"},      {42, "ShiftLeft"},     {43, "Backslash"},      {44, "KeyZ"},
    {45, "KeyX"},           {46, "KeyC"},          {47, "KeyV"},           {48, "KeyB"},
    {49, "KeyN"},           {50, "KeyM"},          {51, "Comma"},          {52, "Period"},
    {53, "Slash"},          {54, "ShiftRight"},    {55, "NumpadMultiply"}, {56, "AltLeft"},
    {57, "Space"},          {58, "CapsLock"},      {59, "F1"},             {60, "F2"},
    {61, "F3"},             {62, "F4"},            {63, "F5"},             {64, "F6"},
    {65, "F7"},             {66, "F8"},            {67, "F9"},             {68, "F10"},
    {69, "NumLock"},        {70, "ScrollLock"},    {71, "Numpad7"},        {72, "Numpad8"},
    {73, "Numpad9"},        {74, "NumpadSubtract"}, {75, "Numpad4"},       {76, "Numpad5"},
    {77, "Numpad6"},        {78, "NumpadAdd"},     {79, "Numpad1"},        {80, "Numpad2"},
    {81, "Numpad3"},        {82, "Numpad0"},       {83, "NumpadDecimal"},  {85, "Lang5"},
    {86, "IntlBackslash"},  {87, "F11"},           {88, "F12"},            {89, "IntlRo"},
    {90, "Lang3"},          {91, "Lang4"},         {92, "Convert"},        {93, "KanaMode"},
    {94, "NonConvert"},     {96, "NumpadEnter"},   {97, "ControlRight"},   {98, "NumpadDivide"},
    {99, "PrintScreen"},    {100, "AltRight"},     {102, "Home"},          {103, "ArrowUp"},
    {104, "PageUp"},        {105, "ArrowLeft"},    {106, "ArrowRight"},    {107, "End"},
    {108, "ArrowDown"},     {109, "PageDown"},     {110, "Insert"},        {111, "Delete"},
    {113, "AudioVolumeMute"}, {114, "AudioVolumeDown"}, {115, "AudioVolumeUp"}, {116, "Power"},
    {117, "NumpadEqual"},   {119, "Pause"},        {121, "NumpadComma"},   {122, "Lang1"},
    {123, "Lang2"},         {124, "IntlYen"},      {125, "MetaLeft"},      {126, "MetaRight"},
    {127, "ContextMenu"},   {183, "F13"},          {184, "F14"},           {185, "F15"},
    {186, "F16"},           {187, "F17"},          {188, "F18"},           {189, "F19"},
    {190, "F20"},           {191, "F21"},          {192, "F22"},           {193, "F23"},
    {194, "F24"},
};

// Keysyms of keys that type nothing, and their W3C key names.
constexpr std::pair<std::uint32_t, std::string_view> kNamed[] = {
    {0xFE03, "AltGraph"},   {0xFE11, "AltGraph"},  {0xFE20, "Tab"},
    {0xFF08, "Backspace"},  {0xFF09, "Tab"},       {0xFF0B, "Clear"},       {0xFF0D, "Enter"},
    {0xFF13, "Pause"},      {0xFF14, "ScrollLock"}, {0xFF15, "PrintScreen"}, {0xFF1B, "Escape"},
    {0xFF20, "Compose"},    {0xFF21, "KanjiMode"}, {0xFF22, "NonConvert"},  {0xFF23, "Convert"},
    {0xFF24, "Romaji"},     {0xFF25, "Hiragana"},  {0xFF26, "Katakana"},
    {0xFF27, "HiraganaKatakana"}, {0xFF28, "Zenkaku"}, {0xFF29, "Hankaku"},
    {0xFF2A, "ZenkakuHankaku"}, {0xFF2D, "KanaMode"}, {0xFF30, "Eisu"},     {0xFF31, "HangulMode"},
    {0xFF34, "HanjaMode"},  {0xFF50, "Home"},      {0xFF51, "ArrowLeft"},   {0xFF52, "ArrowUp"},
    {0xFF53, "ArrowRight"}, {0xFF54, "ArrowDown"}, {0xFF55, "PageUp"},      {0xFF56, "PageDown"},
    {0xFF57, "End"},        {0xFF58, "Home"},      {0xFF60, "Select"},      {0xFF61, "PrintScreen"},
    {0xFF62, "Execute"},    {0xFF63, "Insert"},    {0xFF65, "Undo"},        {0xFF66, "Redo"},
    {0xFF67, "ContextMenu"}, {0xFF68, "Find"},     {0xFF69, "Cancel"},      {0xFF6A, "Help"},
    {0xFF6B, "Pause"},      {0xFF7E, "ModeChange"}, {0xFF7F, "NumLock"},    {0xFF89, "Tab"},
    {0xFF8D, "Enter"},      {0xFF95, "Home"},      {0xFF96, "ArrowLeft"},   {0xFF97, "ArrowUp"},
    {0xFF98, "ArrowRight"}, {0xFF99, "ArrowDown"}, {0xFF9A, "PageUp"},      {0xFF9B, "PageDown"},
    {0xFF9C, "End"},        {0xFF9D, "Clear"},     {0xFF9E, "Insert"},      {0xFF9F, "Delete"},
    {0xFFE1, "Shift"},      {0xFFE2, "Shift"},     {0xFFE3, "Control"},     {0xFFE4, "Control"},
    {0xFFE5, "CapsLock"},   {0xFFE6, "CapsLock"},  {0xFFE7, "Meta"},        {0xFFE8, "Meta"},
    {0xFFE9, "Alt"},        {0xFFEA, "Alt"},       {0xFFEB, "Meta"},        {0xFFEC, "Meta"},
    {0xFFED, "Hyper"},      {0xFFEE, "Hyper"},     {0xFFFF, "Delete"},
    {0x1008FF11, "AudioVolumeDown"}, {0x1008FF12, "AudioVolumeMute"},
    {0x1008FF13, "AudioVolumeUp"}, {0x1008FF14, "MediaPlay"}, {0x1008FF15, "MediaStop"},
    {0x1008FF16, "MediaTrackPrevious"}, {0x1008FF17, "MediaTrackNext"},
    {0x1008FF26, "BrowserBack"}, {0x1008FF27, "BrowserForward"}, {0x1008FF29, "BrowserRefresh"},
    {0x1008FF2A, "Power"},  {0x1008FF2F, "Standby"}, {0x1008FF31, "MediaPause"},
    {0x1008FF18, "BrowserHome"}, {0x1008FF19, "LaunchMail"}, {0x1008FF1B, "BrowserSearch"},
    {0x1008FF30, "BrowserFavorites"}, {0x1008FF1D, "LaunchApp2"},
};

// The keysym block of dead keys, both ends included: accents that type nothing themselves and
// modify the next key. Both text_for_keysym and key_for_keysym use this test, so a change to the
// range affects both.
bool is_dead(std::uint32_t keysym) { return keysym >= 0xFE50 && keysym <= 0xFE93; }

}  // namespace

// Scans the table for the keycode less 8: 38 becomes 30, which is "KeyA". The result views a
// string literal in the table, so it stays valid for the whole run. Numbers the table leaves out,
// such as 84, give an empty view.
std::string_view code_for_x11_keycode(std::uint32_t keycode) {
  // The subtraction is unsigned, so a keycode of 3 would wrap to a huge number. 8 itself passes
  // and becomes 0, which has no entry either.
  if (keycode < 8) return {};
  const std::uint32_t evdev = keycode - 8;
  auto it = std::find_if(std::begin(kCodes), std::end(kCodes),
                         [&](const auto& e) { return e.first == evdev; });
  return it == std::end(kCodes) ? std::string_view{} : it->second;
}

// Lets xkbcommon turn the keysym into UTF-8 and then removes what is not text. It does not look at
// the named-key table, so a key such as Return is filtered out by the character it produces:
// keysym 0xFF0D gives a carriage return, which the last test drops.
std::string text_for_keysym(std::uint32_t keysym) {
  // 0 is X11's "no symbol". Dead keys are stopped here so that no accent is reported as typed
  // before it has been combined.
  if (keysym == 0 || is_dead(keysym)) return {};
  // One code point takes at most 4 bytes in UTF-8 plus the NUL, so 16 leaves room to spare.
  char buf[16] = {};
  int n = xkb_keysym_to_utf8(keysym, buf, sizeof buf);
  // The same test catches the negative result xkbcommon gives when the buffer is too small. For
  // the euro sign (0x20AC) n is 4: three bytes of text and the NUL, so the string below gets 3
  // bytes.
  if (n <= 1) return {};  // n counts the terminating NUL; 0 and 1 mean no text
  std::string text(buf, static_cast<std::size_t>(n - 1));
  // Control characters (Return, Tab, Escape, Delete as characters) are keys,
  // not text.
  unsigned char c = static_cast<unsigned char>(text[0]);
  // The size test comes first so that only single-byte text is judged as a control character.
  // Space (0x20) is the lowest value that passes, and 0x7F is Delete.
  if (text.size() == 1 && (c < 0x20 || c == 0x7F)) return {};
  return text;
}

// The order of the tests decides the answer. Named keys come first because several of them, such
// as Enter, Tab and Backspace, also have a character of their own. The keypad shows the difference
// Num Lock makes: 0xFF9D is in the table and gives "Clear", while 0xFFB5 is not and falls through
// to the text "5".
Key key_for_keysym(std::uint32_t keysym) {
  auto it = std::find_if(std::begin(kNamed), std::end(kNamed),
                         [&](const auto& e) { return e.first == keysym; });
  // The view from the table is copied into the Key, which owns its string.
  if (it != std::end(kNamed)) return {Key::Kind::named, std::string(it->second)};
  // Function keys have consecutive keysyms, so the number is computed: 0xFFC9 is 11 past 0xFFBE
  // and gives "F12". The last one, 0xFFE0, gives "F35"; the next keysym, 0xFFE1, is already Shift.
  if (keysym >= 0xFFBE && keysym <= 0xFFE0) {
    return {Key::Kind::named, "F" + std::to_string(keysym - 0xFFBE + 1)};
  }
  // Must come before the text step. text_for_keysym returns nothing for a dead key, so it would
  // otherwise end up as unidentified. The Key carries no text saying which accent it is.
  if (is_dead(keysym)) return {Key::Kind::dead, {}};
  std::string text = text_for_keysym(keysym);
  // Whatever types something is a character key, including keysyms that encode a code point
  // directly: 0x1004F60 is 0x1000000 plus U+4F60.
  if (!text.empty()) return {Key::Kind::character, std::move(text)};
  // Reached by keysym 0 and by keysyms with neither a name nor text.
  return {Key::Kind::unidentified, {}};
}

}  // namespace platform::window
