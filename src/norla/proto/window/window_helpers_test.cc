/*
 * Pins the window channel's helpers to exact results: encoded bytes, button and pop-up decisions,
 * configure counters and grab ownership. Messages are compared with literal byte lists, so a
 * changed field number, enum value or field order fails here even when the code still compiles.
 * Window descriptions are built from raw integers cast to the enums, which keeps the numeric rules
 * visible in the tests. The tracker tests carry state from one call to the next, so their lines
 * can't be reordered freely.
 */
#include "norla/proto/window/window_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace norla::proto::window {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies the encoded buffer into a plain vector, the type of the expected lists, so that EXPECT_EQ
// can compare the two and print both.
Bytes bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

TEST(WindowHelpersTest, ClientMessagesMatchTheirBytes) {
  struct Case {
    v1::ClientMessage msg;
    Bytes bytes;
    std::string_view log_name;
  };
  // The activating and the deactivating message share the log name "Activate": they are the same
  // kind of message, with and without a window id.
  const Case cases[] = {
      {window_client_hello(), {0x0a, 0x02, 0x08, 0x01}, "ClientHello"},
      {activate(9), {0x1a, 0x02, 0x08, 0x09}, "Activate"},
      {deactivate(), {0x1a, 0x00}, "Activate"},
      {raise(9), {0x12, 0x03, 0x0a, 0x01, 0x09}, "Stacking"},
      {maximize_change(5, true), {0x3a, 0x08, 0x08, 0x05, 0x10, 0x02, 0x1a, 0x02, 0x04, 0x03}, "StateChange"},
      {maximize_change(5, false), {0x3a, 0x08, 0x08, 0x05, 0x10, 0x01, 0x1a, 0x02, 0x04, 0x03}, "StateChange"},
      {visibility_for(9, true), {0x42, 0x04, 0x08, 0x09, 0x10, 0x03}, "Visibility"},
      {visibility_for(9, false), {0x42, 0x04, 0x08, 0x09, 0x10, 0x01}, "Visibility"},
      {close_window(9), {0x2a, 0x02, 0x08, 0x09}, "Close"},
      {minimize_window(9), {0x32, 0x02, 0x08, 0x09}, "Minimize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(c.msg.encode()), c.bytes) << c.msg.debug_text();
    EXPECT_EQ(log_name(c.msg), c.log_name);
  }
  // The framed hello: the varint length in front.
  base::BytesMut framed;
  auto hello = window_client_hello();
  // A single pushed byte is a valid varint only for lengths below 128; the hello takes 4 bytes, so
  // the prefix is 0x04.
  framed.push_back(static_cast<std::uint8_t>(hello.encoded_len()));
  hello.encode(framed);
  EXPECT_EQ(bytes_of(std::move(framed).freeze()), (Bytes{0x04, 0x0a, 0x02, 0x08, 0x01}));
}

// Passing nullopt leaves the size hints absent, which is a different input from hints whose fields
// are all zero.
v1::Window window_with(std::vector<std::int32_t> actions, std::optional<v1::SizeHints> hints) {
  v1::Window w;
  for (auto a : actions) w.allowed_actions.push_back(static_cast<v1::WindowAction>(a));
  w.size_hints = hints;
  return w;
}

TEST(WindowHelpersTest, ButtonsFollowActionsAndSizeHints) {
  v1::SizeHints fixed{.min_width = 200, .min_height = 100, .max_width = 200, .max_height = 100};
  v1::SizeHints zero{};
  // Minimum equals maximum in both directions, but the zero height means no size is pinned, so the
  // window stays resizable. Both dimensions must be nonzero and equal, as in `fixed`.
  v1::SizeHints half{.min_width = 200, .min_height = 0, .max_width = 200, .max_height = 0};
  EXPECT_FALSE(window_resizable(window_with({2}, fixed)));
  EXPECT_TRUE(window_resizable(window_with({2}, zero)));
  EXPECT_TRUE(window_resizable(window_with({2}, half)));
  EXPECT_TRUE(window_resizable(window_with({2}, std::nullopt)));
  EXPECT_FALSE(window_resizable(window_with({3}, std::nullopt)));

  EXPECT_TRUE(has_maximize_button(window_with({2, 6, 7}, std::nullopt)));
  // The same actions as the line before, but the fixed size makes the window non-resizable, and
  // that alone removes the maximize button.
  EXPECT_FALSE(has_maximize_button(window_with({2, 6, 7}, fixed)));
  EXPECT_FALSE(has_maximize_button(window_with({2, 6}, std::nullopt)));
  EXPECT_TRUE(has_minimize_button(window_with({3}, std::nullopt)));
  EXPECT_TRUE(has_close_button(window_with({10}, std::nullopt)));
  EXPECT_FALSE(has_close_button(window_with({3}, std::nullopt)));
}

TEST(WindowHelpersTest, PopupAndOnTop) {
  auto typed = [](std::vector<std::int32_t> types, bool override_redirect = false) {
    v1::Window w;
    for (auto t : types) w.window_types.push_back(static_cast<v1::WindowType>(t));
    w.override_redirect = override_redirect;
    return w;
  };
  // The pop-up type is second in the list: any position counts for the pop-up types, while type 14
  // counts only in first place.
  EXPECT_TRUE(is_popup(typed({1, 9})));
  EXPECT_TRUE(is_popup(typed({13})));
  EXPECT_TRUE(is_popup(typed({}, true)));
  // A first type of 14 overrides both other reasons, the pop-up type 6 and override-redirect.
  EXPECT_FALSE(is_popup(typed({14, 6}, true)));
  EXPECT_FALSE(is_popup(typed({1, 5})));
  EXPECT_TRUE(is_always_on_top(typed({14})));
  EXPECT_FALSE(is_always_on_top(typed({1, 14})));
  v1::Window above;
  above.states = {v1::WindowState::Above};
  EXPECT_TRUE(is_always_on_top(above));
}

TEST(WindowHelpersTest, ConfigureCounter) {
  ConfigureTracker t;
  Rectangle at{.x = -10, .y = 20, .width = 800, .height = 600};
  // With neither an earlier configure nor an agent geometry there is no size to compare with, so
  // this counts as a resize: the agent's 2 becomes 3, the last byte below.
  auto first = t.next(7, at, 2, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes_of(first->encode()),
            (Bytes{0x22, 0x10, 0x08, 0x07, 0x12, 0x0a, 0x08, 0x13, 0x10, 0x28, 0x18, 0xa0, 0x06,
                   0x20, 0xd8, 0x04, 0x18, 0x03}));
  EXPECT_EQ(t.next(7, at, 2, std::nullopt), std::nullopt);  // same geometry again

  // Advances the same tracker on each call and passes no agent geometry, so every size is compared
  // with the last one sent.
  auto counter = [&](Rectangle r, std::uint64_t agent) -> std::optional<std::uint64_t> {
    auto m = t.next(7, r, agent, std::nullopt);
    if (!m) return std::nullopt;
    return m->configure()->resize_counter;
  };
  EXPECT_EQ(counter({.x = 0, .y = 0, .width = 800, .height = 600}, 2), 3u);    // a move keeps it
  EXPECT_EQ(counter({.x = 0, .y = 0, .width = 801, .height = 600}, 2), 4u);    // a resize adds one
  // Only x changes, so nothing is added; the result is the larger of the client's 4 and the
  // agent's 10.
  EXPECT_EQ(counter({.x = 5, .y = 0, .width = 801, .height = 600}, 10), 10u);  // the agent's is larger
  // A zero width yields no configure, although the geometry differs from the last one sent.
  EXPECT_EQ(counter({.x = 5, .y = 0, .width = 0, .height = 600}, 10), std::nullopt);

  // Before the client sent anything, the agent's geometry is the baseline.
  Rectangle agent{.x = 0, .y = 0, .width = 300, .height = 200};
  auto moved = t.next(8, {.x = 4, .y = 4, .width = 300, .height = 200}, 5, agent);
  EXPECT_EQ(moved->configure()->resize_counter, 5u);
  // Drops the geometry and counter sent for window 8, so the agent's 300x200 is the baseline again
  // and a width of 301 raises 5 to 6.
  t.forget(8);
  auto resized = t.next(8, {.x = 4, .y = 4, .width = 301, .height = 200}, 5, agent);
  EXPECT_EQ(resized->configure()->resize_counter, 6u);
}

TEST(WindowHelpersTest, GrabAndDirections) {
  GrabTracker g;
  g.grab(3);
  // An ungrab from a window that doesn't hold the grab must leave window 3 holding it.
  g.ungrab(4);
  EXPECT_EQ(g.window(), 3u);
  g.ungrab(3);
  EXPECT_FALSE(g.held());

  EXPECT_FALSE(move_resize_direction_valid(static_cast<v1::MoveResizeDirection>(0)));
  EXPECT_TRUE(move_resize_direction_valid(v1::MoveResizeDirection::TopLeft));
  EXPECT_TRUE(move_resize_direction_valid(v1::MoveResizeDirection::Move));
  EXPECT_FALSE(move_resize_direction_valid(static_cast<v1::MoveResizeDirection>(10)));
}

}  // namespace
}  // namespace norla::proto::window
