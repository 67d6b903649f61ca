#pragma once

// What the agent stand-in's applications show, as pure data beside
// desktop_scene.h: the window records of the windows that open later (a
// launched Calculator or Files, and "Received files" once files arrive),
// their pictures, and the calculator's arithmetic. The desktop server draws
// each such window as one picture, so a test can render the same picture and
// compare it with the participant's window.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/agent/desktop_scene.h"

namespace norla::testing::agent {

inline constexpr std::uint64_t kCalculatorWindowId = 4;
inline constexpr std::uint64_t kFilesWindowId = 5;
inline constexpr std::uint64_t kReceivedWindowId = 6;
inline constexpr std::uint64_t kPastedWindowId = 7;
inline constexpr std::uint64_t kLastWindowId = kPastedWindowId;

// The sizes "Pasted and dropped" can be resized to.
inline constexpr std::uint32_t kPastedMinWidth = 264, kPastedMinHeight = 150;
inline constexpr std::uint32_t kPastedMaxWidth = 1600, kPastedMaxHeight = 1000;

// The window record of application window `id` (4 to 7): a normal window
// at resize counter 1, at the position it asks for, titled "Calculator",
// "Files", "Received files" or "Pasted and dropped". The last can be
// resized (within the sizes above); the others have a fixed size.
wv1::Window app_window(std::uint64_t id);

// The whole picture of window `id` afresh, on top of nothing (reference
// frame 0) at `resize_counter`: one PNG draw when the participant asked for
// PNG, raw otherwise.
SceneFrame picture_frame(std::uint64_t id, const RgbaImage& picture, const AskedEncodings& asked,
                         std::uint64_t resize_counter = kSceneResizeCounter);

// A pocket calculator that computes as it goes (2 + 3 * 4 = 20): digits and
// "." make a number, + - * / take the next one, = (Return, keypad Enter)
// shows the result, Escape, Delete or "c" clears and BackSpace takes a digit
// back. Keypad keys count as their characters.
class Calculator {
 public:
  // A pressed key; true when what it shows changed.
  bool press(std::uint32_t keysym);
  // A click at (x, y) in its window presses the key drawn there.
  bool click(std::int32_t x, std::int32_t y);
  const std::string& display() const { return display_; }

  // The whole window showing `display`.
  static RgbaImage render(std::string_view display);

 private:
  bool apply(char key);
  void show(double value);

  std::string display_ = "0";
  std::string entry_;       // the number being typed; empty after an operator or a result
  double value_ = 0;        // what the pending operator takes on its left
  char pending_ = 0;        // + - * / waiting for its right side, or none
  bool failed_ = false;     // "Error" is shown until the next key clears it
};

// One file of the Files window, and one row of "Received files".
struct OfferedFile {
  std::string name;
  std::string bytes;
};
struct ReceivedRow {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256_hex;
};

// The files the Files window offers to drag out or copy, in order.
const std::vector<OfferedFile>& files_window_files();
// The Files window: a header and a row per file (name and size).
RgbaImage render_files_window();
// "Received files": a header and the last rows that fit, oldest first, each
// with the file's name, size and the first 12 hex digits of its SHA-256.
RgbaImage render_received_files(std::span<const ReceivedRow> rows);

// What the last paste or drop that was not files brought.
struct PastedContent {
  std::string how;  // "Pasted" or "Dropped"
  std::vector<std::pair<std::string, std::string>> formats;  // media type and bytes, as read
  friend bool operator==(const PastedContent&, const PastedContent&) = default;
};
// "Pasted and dropped" at `width` x `height`: how the content came, a line
// per format with its size (an image's also in pixels), then the content:
// the first image that decodes, scaled down to fit; else the HTML as its
// markup; else the text; text wrapped at the window's edge.
RgbaImage render_pasted(const PastedContent& content, std::uint32_t width, std::uint32_t height);

}  // namespace norla::testing::agent
