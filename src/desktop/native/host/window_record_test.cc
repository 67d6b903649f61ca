/*
 * Checks the record functions on small hand-built windows: taskbar ids, titles, classification,
 * owner search, buttons and copying. Most cases start from record(), which gives a window that
 * passes may_make_window, and then change the fields under test. The taskbar cases also run the
 * result through make_taskbar_id, so they pin how the two fit together.
 */
#include "desktop/native/host/window_record.h"

#include <gtest/gtest.h>

#include "desktop/native/platform/taskbar_id.h"

namespace desktop::native::host {
namespace {

wv1::Window record(std::uint64_t id) {
  wv1::Window w;
  w.window_id = id;
  // A non-zero size by default, so a refusal by may_make_window comes from what the test changed.
  w.geometry = ::marquen::norla::virtualdesktop::v1::Rectangle{0, 0, 100, 100};
  return w;
}

// The functions under test compare raw numbers, so the tests build their enum values from the same
// numbers.
wv1::WindowType type(int t) { return static_cast<wv1::WindowType>(t); }
wv1::WindowAction action(int a) { return static_cast<wv1::WindowAction>(a); }

TEST(WindowRecord, TaskbarIds) {
  using platform::make_taskbar_id;
  auto w = record(1);
  w.desktop_file_id = "org.example.Editor.desktop";
  EXPECT_EQ(make_taskbar_id({"Marquen.Norla", "0a1b2c3d4e5f", taskbar_application_id(w)}),
            "Marquen.Norla.0a1b2c3d4e5f.org.example.Editor");
  // Stripping the suffix leaves nothing, so the class is used; its space then turns into a dot in
  // the finished id.
  w.desktop_file_id = ".desktop";
  w.res_class = "Gimp 2";
  EXPECT_EQ(make_taskbar_id({"Marquen.Norla", "0a1b2c3d4e5f", taskbar_application_id(w)}),
            "Marquen.Norla.0a1b2c3d4e5f.Gimp.2");
  EXPECT_EQ(taskbar_application_id(record(2)), "window");
  // An empty part disappears together with its separator.
  EXPECT_EQ(make_taskbar_id({"Marquen.Norla", "", "Text Editor"}), "Marquen.Norla.Text.Editor");
  // An over-long id is cut to 128 characters.
  EXPECT_EQ(make_taskbar_id({std::string(200, 'x')}).size(), 128u);
}

TEST(WindowRecord, TitlesWithTheLabel) {
  EXPECT_EQ(window_title("", std::string("Office"), true), "[Office] Marquen");
  EXPECT_EQ(window_title("Terminal", std::string("dev-box"), true), "[dev-box] Terminal");
  EXPECT_EQ(window_title("Terminal", std::nullopt, true), "Terminal");
  EXPECT_EQ(window_title("Terminal", std::string("dev-box"), false), "（连接中断，正在重新连接）[dev-box] Terminal");
  EXPECT_EQ(window_title("", std::nullopt, false), "（连接中断，正在重新连接）Marquen");
}

TEST(WindowRecord, ClassificationAndWhatMakesAWindow) {
  auto menu = record(1);
  // Type 9 alone is enough: neither override-redirect nor decorations is set here.
  menu.window_types = {type(9)};
  EXPECT_TRUE(is_tool(menu));
  EXPECT_FALSE(is_decorated(menu));
  auto plain = record(2);
  EXPECT_FALSE(is_tool(plain));
  EXPECT_TRUE(is_eligible_owner(plain));
  auto undecorated_skip = record(3);
  undecorated_skip.states = {wv1::WindowState::SkipTaskbar};
  undecorated_skip.decorations = false;
  EXPECT_TRUE(is_tool(undecorated_skip));
  auto zero = record(4);
  zero.geometry = ::marquen::norla::virtualdesktop::v1::Rectangle{10, 20, 0, 300};
  EXPECT_FALSE(may_make_window(zero));
  // Only the width was zero, so repairing it makes the same record acceptable.
  zero.geometry->width = 400;
  EXPECT_TRUE(may_make_window(zero));
  auto hidden = record(5);
  hidden.states = {wv1::WindowState::Hidden};
  EXPECT_FALSE(may_make_window(hidden));
  auto desktop = record(6);
  desktop.window_types = {type(3)};
  EXPECT_FALSE(may_make_window(desktop));
}

TEST(WindowRecord, OwnerWalks) {
  WindowRecords records;
  // Both windows are override-redirect and so cannot be owners. The walk from 3 visits 1, then 2,
  // then meets 1 again and gives up.
  auto a = record(1);
  a.override_redirect = true;
  a.transient_for = 2;
  auto b = record(2);
  b.override_redirect = true;
  b.transient_for = 1;
  auto popup = record(3);
  popup.window_types = {type(9)};
  popup.transient_for = 1;
  records = {{1, a}, {2, b}, {3, popup}};
  EXPECT_EQ(find_owner(popup, records, std::nullopt), std::nullopt);  // A -> B -> A loops

  auto main = record(10);
  main.window_group = 77;
  // With no transient_for, the tip is matched by group. Its own record shares group 77 but is
  // ruled out by override-redirect, which leaves 10 as the single candidate.
  auto tip = record(11);
  tip.override_redirect = true;
  tip.window_group = 77;
  records = {{10, main}, {11, tip}};
  EXPECT_EQ(find_owner(tip, records, std::nullopt), 10u);

  // An ordinary window takes its direct parent.
  auto dialog = record(12);
  dialog.transient_for = 10;
  records[12] = dialog;
  EXPECT_EQ(find_owner(dialog, records, std::nullopt), 10u);
  // The entry in the map still names 10; the result follows the record passed in, whose parent 99
  // is unknown.
  dialog.transient_for = 99;
  EXPECT_EQ(find_owner(dialog, records, std::nullopt), std::nullopt);
}

TEST(WindowRecord, ButtonsAndMaximisedStates) {
  auto w = record(1);
  // Action 7 is absent, so maximize stays off although 6 is allowed.
  w.allowed_actions = {action(10), action(3), action(2), action(6)};
  EXPECT_EQ(window_buttons(w), (TitleButtons{true, true, false}));
  w.allowed_actions = {action(2), action(6), action(7)};
  // Minimum and maximum are equal, which pins the size and outweighs the allowed actions 6 and 7.
  w.size_hints = wv1::SizeHints{300, 200, 300, 200};
  EXPECT_FALSE(window_buttons(w).maximize);
  w.size_hints = wv1::SizeHints{};
  EXPECT_TRUE(window_buttons(w).maximize);  // empty hints pin nothing
  EXPECT_FALSE(states_maximized({wv1::WindowState::MaximizedVert}));
  EXPECT_TRUE(states_maximized({wv1::WindowState::MaximizedVert, wv1::WindowState::MaximizedHorz}));
}

TEST(WindowRecord, TheCopySharesNoBytes) {
  auto w = record(1);
  ::marquen::norla::virtualdesktop::v1::Image image;
  image.data = base::Bytes::copy_from(std::string_view("png"));
  w.icon = ::marquen::norla::virtualdesktop::v1::Icon{{image}, "x"};
  auto copy = clone_seamless_window_record(w);
  EXPECT_EQ(copy, w);
  // Equal contents would not reveal sharing, so the addresses are compared.
  EXPECT_NE(copy.icon->images[0].data.span().data(), w.icon->images[0].data.span().data());
  auto renamed = copy;
  // The process id does not appear in the list, so changing it is no reason to refresh.
  renamed.pid = 5;
  EXPECT_FALSE(listed_parts_changed(copy, renamed));
  renamed.title = "new";
  EXPECT_TRUE(listed_parts_changed(copy, renamed));
}

}  // namespace
}  // namespace desktop::native::host
