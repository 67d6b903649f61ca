/*
 * Checks the key translation and the held-key record through their public functions. A table of
 * code, logical key and expected keysym drives keysym_for_key, and the other tests cover naming,
 * key filtering and the press-to-release round trip.
 */
#include "desktop/native/host/keys.h"

#include <gtest/gtest.h>

namespace desktop::native::host {
namespace {

using platform::window::Key;

Key named(std::string v) { return {Key::Kind::named, std::move(v)}; }
Key chars(std::string v) { return {Key::Kind::character, std::move(v)}; }

// The rows pin the precedence: "AltRight" with AltGraph must beat the physical table, and
// "Numpad5" changes from 0xFFB5 to 0xFF0B when its logical key is Clear. "F12" paired with F35
// shows that function keys follow the logical value, not the code.
TEST(Keys, KeysymsFollowTheCodeThenTheLogicalKey) {
  struct Case {
    std::string code;
    Key key;
    std::uint32_t keysym;
  } cases[] = {
      {"KeyA", chars("a"), 0x61},
      {"KeyE", chars("\xC3\xA9"), 0xE9},
      {"KeyE", chars("\xE2\x82\xAC"), 0x10020AC},
      {"KeyX", chars("ab"), 0},
      {"KeyX", chars("\x01"), 0},
      {"Numpad5", chars("5"), 0xFFB5},
      {"Numpad5", named("Clear"), 0xFF0B},
      {"Numpad8", named("ArrowUp"), 0xFF52},
      {"ShiftRight", named("Shift"), 0xFFE2},
      {"ShiftLeft", named("Shift"), 0xFFE1},
      {"MetaLeft", named("Meta"), 0xFFEB},
      {"AltRight", named("AltGraph"), 0xFE03},
      {"F2", named("F2"), 0xFFBF},
      {"F12", named("F35"), 0xFFE0},
      {"", named("F36"), 0},
      {"Escape", named("Escape"), 0xFF1B},
      {"Space", chars(" "), 0x20},
      {"NumpadEnter", named("Enter"), 0xFF8D},
      {"KeyQ", {Key::Kind::dead, ""}, 0},
      {"", named("Unknown"), 0},
  };
  for (const auto& c : cases) {
    // Prints the code and key value so a failing row can be identified.
    EXPECT_EQ(keysym_for_key(c.code, c.key), c.keysym) << c.code << " " << c.key.value;
  }
}

TEST(Keys, CodeNamesAndKeptKeys) {
  EXPECT_EQ(key_code_name("SuperLeft"), "MetaLeft");
  EXPECT_EQ(key_code_name("SuperRight"), "MetaRight");
  EXPECT_EQ(key_code_name("KeyA"), "KeyA");
  EXPECT_EQ(key_code_name("Unidentified"), "");
  EXPECT_TRUE(key_kept_from_session(named("Hiragana")));
  EXPECT_FALSE(key_kept_from_session(named("Enter")));
  EXPECT_TRUE(key_for_composition_only(named("Process")));
  EXPECT_TRUE(key_for_composition_only({Key::Kind::dead, "\xCC\x81"}));
  EXPECT_EQ(held_key_name("", 65), "keysym:65");
}

// A repeated press leaves one entry, so the first release returns the keysym and window and the
// second finds nothing.
TEST(Keys, AReleaseUsesWhatItsPressRecorded) {
  HeldKeys held;
  held.press("KeyA", {0x61, 7});
  held.press("KeyA", {0x61, 7});  // auto-repeat
  auto r = held.release("KeyA");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keysym, 0x61u);
  EXPECT_EQ(r->window_id, 7u);
  EXPECT_FALSE(held.release("KeyA"));
}

}  // namespace
}  // namespace desktop::native::host
