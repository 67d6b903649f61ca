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
#include <vector>

#include "testing/agent/desktop_scene.h"

namespace norla::testing::agent {

inline constexpr std::uint64_t kCalculatorWindowId = 4;
inline constexpr std::uint64_t kFilesWindowId = 5;
inline constexpr std::uint64_t kReceivedWindowId = 6;
inline constexpr std::uint64_t kLastWindowId = kReceivedWindowId;

// The window record of application window `id` (4 to 6): a normal window
// of fixed size at resize counter 1, at the position it asks for, titled
// "Calculator", "Files" or "Received files".
wv1::Window app_window(std::uint64_t id);

// The whole picture of window `id` afresh, on top of nothing (reference
// frame 0): one PNG draw when the participant asked for PNG, raw otherwise.
SceneFrame picture_frame(std::uint64_t id, const RgbaImage& picture, const AskedEncodings& asked);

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

}  // namespace norla::testing::agent
