/*
 * Checks the key translation against fixed tables: keycodes to physical code names, and keysyms to
 * logical keys together with the text they type. No display or keyboard is needed, since the
 * functions work on plain numbers.
 */
#include "platform/window/key_map.h"

#include <gtest/gtest.h>

namespace platform::window {
namespace {

// The last two cases are the ones without a name: 255 becomes 247, which the table lacks, and 3
// lies below the offset of 8 and must not wrap around.
TEST(KeyMap, CodesFollowThePhysicalKey) {
  // X11 keycodes are evdev codes plus 8.
  struct Case {
    std::uint32_t keycode;
    std::string_view code;
  } cases[] = {{38, "KeyA"},      {50, "ShiftLeft"}, {62, "ShiftRight"}, {84, "Numpad5"},
               {133, "MetaLeft"}, {134, "MetaRight"}, {19, "Digit0"},    {49, "Backquote"},
               {68, "F2"},        {108, "AltRight"},  {104, "NumpadEnter"}, {255, ""}, {3, ""}};
  // The keycode is added to the message because the loop runs every case through this one line.
  for (const auto& c : cases) EXPECT_EQ(code_for_x11_keycode(c.keycode), c.code) << c.keycode;
}

// Each keysym goes through both functions, so the cases also pin how they agree: a character key
// types its own characters, while named, dead and unidentified keys type nothing.
TEST(KeyMap, KeysymsGiveNamedKeysCharactersAndText) {
  using K = Key::Kind;
  struct Case {
    std::uint32_t keysym;
    Key key;
    std::string text;
  } cases[] = {
      {0x61, {K::character, "a"}, "a"},
      {0x41, {K::character, "A"}, "A"},
      {0xE9, {K::character, "é"}, "é"},
      {0x20AC, {K::character, "€"}, "€"},  // EuroSign
      {0x1004F60, {K::character, "你"}, "你"},
      {0xFFB5, {K::character, "5"}, "5"},  // KP_5 with Num Lock on
      {0xFF9D, {K::named, "Clear"}, ""},   // KP_Begin with Num Lock off
      {0xFFEB, {K::named, "Meta"}, ""},    // Super_L
      {0xFFE2, {K::named, "Shift"}, ""},
      {0xFF0D, {K::named, "Enter"}, ""},
      {0x20, {K::character, " "}, " "},
      {0xFFC9, {K::named, "F12"}, ""},
      {0xFF25, {K::named, "Hiragana"}, ""},
      {0xFE51, {K::dead, ""}, ""},  // dead_acute
      {0, {K::unidentified, ""}, ""},
  };
  for (const auto& c : cases) {
    // Printed in hexadecimal, as the table writes them.
    EXPECT_EQ(key_for_keysym(c.keysym), c.key) << std::hex << c.keysym;
    EXPECT_EQ(text_for_keysym(c.keysym), c.text) << std::hex << c.keysym;
  }
}

}  // namespace
}  // namespace platform::window
