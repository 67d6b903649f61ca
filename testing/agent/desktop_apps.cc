/*
 * Builds the application windows' records and paints their contents pixel by pixel. The renderers
 * are functions from plain state (the display string, rows, pasted formats) to an RgbaImage, which
 * picture_frame then wraps as one self-contained draw. Key presses and clicks both end in
 * Calculator::apply, whose display string is what render later paints, so clicking and drawing
 * share the same key table and geometry. Nothing here takes a lock: a Calculator used from several
 * threads needs its caller's. The Files window's contents are built once and shared by the listing
 * and whoever offers the files.
 */
#include "testing/agent/desktop_apps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "testing/agent/bitmap_font.h"
#include "testing/agent/paint.h"

namespace norla::testing::agent {

namespace {

namespace vv1 = ::marquen::norla::virtualdesktop::v1;

constexpr std::uint32_t kScale = 2;
constexpr std::uint32_t kCell = kGlyphWidth * kScale;
constexpr std::uint32_t kLine = kGlyphHeight * kScale;

constexpr std::uint32_t kPaper = 0xF8F8F0FF;
constexpr std::uint32_t kInk = 0x101010FF;
constexpr std::uint32_t kHeaderInk = 0x2040A0FF;
constexpr std::uint32_t kRule = 0xA0A0A0FF;

// The calculator: a display over a grid of 4 x 5 keys.
constexpr std::uint32_t kCalculatorWidth = 196, kCalculatorHeight = 256;
// The grid fills the window exactly: 4 + 4 * (44 + 4) = 196 wide and 56 + 5 * (36 + 4) = 256 high.
// Changing a key size or the gap means changing the window size too.
constexpr std::uint32_t kKeyWidth = 44, kKeyHeight = 36, kGap = 4, kGridTop = 56;
constexpr std::size_t kDisplayColumns = 15;

struct Key {
  char key;
  const char* label;
  std::uint32_t column, row, span;
};
// Drawn by render and hit-tested by click, so a key moved here moves in both. '=' stands twice, in
// rows 3 and 4, as two separate keys with the same effect.
constexpr Key kKeys[] = {
    {'c', "C", 0, 0, 1}, {'<', "<", 1, 0, 1}, {'/', "/", 2, 0, 1}, {'*', "*", 3, 0, 1},
    {'7', "7", 0, 1, 1}, {'8', "8", 1, 1, 1}, {'9', "9", 2, 1, 1}, {'-', "-", 3, 1, 1},
    {'4', "4", 0, 2, 1}, {'5', "5", 1, 2, 1}, {'6', "6", 2, 2, 1}, {'+', "+", 3, 2, 1},
    {'1', "1", 0, 3, 1}, {'2', "2", 1, 3, 1}, {'3', "3", 2, 3, 1}, {'=', "=", 3, 3, 1},
    {'0', "0", 0, 4, 2}, {'.', ".", 2, 4, 1}, {'=', "=", 3, 4, 1},
};

struct KeyRect {
  std::uint32_t x, y, w, h;
};
// A key spanning several columns also covers the gaps between them: '0' with span 2 is 2 * 44 + 4
// = 92 wide. The '.' key, column 2 and row 4, starts at x = 4 + 2 * 48 = 100, y = 56 + 4 * 40 =
// 216.
KeyRect rect_of(const Key& k) {
  return {kGap + k.column * (kKeyWidth + kGap), kGridTop + k.row * (kKeyHeight + kGap),
          k.span * kKeyWidth + (k.span - 1) * kGap, kKeyHeight};
}

constexpr std::uint32_t kFilesWidth = 360, kFilesHeight = 180;
constexpr std::uint32_t kReceivedWidth = 528, kReceivedHeight = 220;
constexpr std::uint32_t kPastedWidth = 528, kPastedHeight = 300;
constexpr std::uint32_t kListTop = 36, kRowHeight = 22;

// The character a keysym stands for on the calculator, or 0.
char calculator_key(std::uint32_t keysym) {
  // The keypad digits are consecutive keysyms, so the offset gives the digit: 0xFFB7 becomes '7'.
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return static_cast<char>('0' + (keysym - 0xFFB0));
  switch (keysym) {
    case 0xFFAB: return '+';
    case 0xFFAD: return '-';
    case 0xFFAA: return '*';
    case 0xFFAF: return '/';
    case 0xFFAE: return '.';
    case 0xFF0D:
    case 0xFF8D: return '=';
    case 0xFF1B:
    case 0xFFFF:
    case 'C': return 'c';
    case 0xFF08: return '<';
    default: break;
  }
  // The range check comes before the cast because a larger keysym would lose its high bits and
  // could pass for a key: 0x12B would turn into '+'.
  if (keysym < 0x80 && std::string_view("0123456789+-*/.=c").find(static_cast<char>(keysym)) != std::string_view::npos) {
    return static_cast<char>(keysym);
  }
  return 0;
}

// Gives up precision until the number fits the display. 1/3 fits with 12 digits (0.333333333333,
// 14 characters); 3.33333333333e-11 takes 17 characters and is cut to 10 digits, which take 15.
// Four digits fit even with a sign and a three-digit exponent, so the loop ends with a text that
// fits.
std::string format_number(double v) {
  if (v == 0) return "0";  // no "-0"
  char buf[32];
  for (int digits = 12; digits >= 4; --digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::string_view(buf).size() <= kDisplayColumns) break;
  }
  return buf;
}

std::string size_text(std::uint64_t size) {
  char buf[32];
  // Exact up to 99999 B; from 100000 on in millions of bytes, so 100000 reads "0.1 MB".
  if (size < 100000) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(size));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(size) / 1e6);
  }
  return buf;
}

// A window's picture: paper, a header line and a rule under it.
RgbaImage titled_sheet(std::uint32_t w, std::uint32_t h, std::string_view header) {
  RgbaImage image = RgbaImage::filled(w, h, kPaper);
  draw_text(image, 6, 6, header, kHeaderInk, kScale);
  fill_rect(image, 6, kListTop - 6, w - 12, 1, kRule);
  return image;
}

// `text` cut to `width` characters, or padded with spaces on the left.
std::string fit(std::string text, std::size_t width, bool right) {
  // Counts characters, not bytes, so padding lines up for non-ASCII text too. With `right` the
  // spaces go in front and numbers end in one column; otherwise they follow, and whatever is
  // appended next starts in a fixed column.
  auto points = code_points(text);
  if (points.size() > width) return text.substr(0, width);  // names are ASCII here
  std::string pad(width - points.size(), ' ');
  return right ? pad + text : text + pad;
}

}  // namespace

// An id that is none of the three tested gets the "Received files" record. The geometry and resize
// counter are the opening ones, so for a window resized since then the caller has to put in the
// current values.
wv1::Window app_window(std::uint64_t id) {
  struct App {
    const char* title;
    const char* res_name;
    const char* res_class;
    const char* desktop_file_id;
    vv1::Rectangle geometry;
    std::uint32_t pid;
  };
  const App app = id == kCalculatorWindowId ? App{"Calculator", "calculator", "Calculator",
                                                  "org.example.Calculator.desktop",
                                                  {620, 600, kCalculatorWidth, kCalculatorHeight}, 4002}
                  : id == kFilesWindowId    ? App{"Files", "files", "Files", "org.example.Files.desktop",
                                               {1300, 80, kFilesWidth, kFilesHeight}, 4003}
                  : id == kPastedWindowId   ? App{"Pasted and dropped", "pasted", "NorlaText", "norla-text.desktop",
                                                {1300, 560, kPastedWidth, kPastedHeight}, 4001}
                                            : App{"Received files", "received-files", "NorlaText", "norla-text.desktop",
                                                  {1300, 300, kReceivedWidth, kReceivedHeight}, 4001};
  wv1::Window w;
  w.window_id = id;
  w.geometry = app.geometry;
  w.resize_counter = kSceneResizeCounter;
  w.window_types = {static_cast<wv1::WindowType>(1)};
  w.allowed_actions = {wv1::WindowAction::Close, wv1::WindowAction::Minimize};
  // Placed where the machine has it, not where the window manager would.
  w.position_requested = true;
  w.title = app.title;
  w.res_name = app.res_name;
  w.res_class = app.res_class;
  w.desktop_file_id = app.desktop_file_id;
  w.pid = app.pid;
  wv1::SizeHints hints;
  // Equal minimum and maximum pin the window to its size; the pasted window replaces them with a
  // range below.
  hints.min_width = hints.max_width = app.geometry.width;
  hints.min_height = hints.max_height = app.geometry.height;
  if (id == kPastedWindowId) {
    w.allowed_actions.push_back(wv1::WindowAction::Resize);
    hints = {};
    hints.min_width = kPastedMinWidth;
    hints.min_height = kPastedMinHeight;
    hints.max_width = kPastedMaxWidth;
    hints.max_height = kPastedMaxHeight;
  }
  w.size_hints = hints;
  return w;
}

// Refers to frame 0, so the picture depends on no earlier frame. The resize counter must be the
// one the window was announced with at this picture's size.
SceneFrame picture_frame(std::uint64_t id, const RgbaImage& picture, const AskedEncodings& asked,
                         std::uint64_t resize_counter) {
  SceneFrame frame;
  frame.references.push_back(dv1::FrameReference{id, 0, resize_counter});
  dv1::WindowDraw d;
  d.window_id = id;
  d.width = picture.width;
  d.height = picture.height;
  // Not asking for PNG yields empty bytes, so one check covers that case and a failed encoding;
  // both fall back to raw pixels, four bytes each (196 * 256 * 4 = 200704 for the calculator).
  auto png = asked.png ? encode_png(picture) : base::Result<base::Bytes, std::string>(base::Bytes());
  if (png && !png->empty()) {
    d.encoding = dv1::Encoding::Png;
    d.data = std::move(*png);
  } else {
    d.encoding = dv1::Encoding::Raw;
    d.data = base::Bytes::copy_from(std::span<const std::uint8_t>(picture.pixels));
  }
  frame.draws.push_back(SceneDraw{std::move(d), picture});
  return frame;
}

bool Calculator::press(std::uint32_t keysym) {
  const char key = calculator_key(keysym);
  return key != 0 && apply(key);
}

// Takes coordinates relative to the window's top left corner. Right and bottom edges are
// exclusive: the first column covers x 4 to 47, 48 to 51 is gap and hits nothing, and the next key
// starts at 52.
bool Calculator::click(std::int32_t x, std::int32_t y) {
  for (const auto& k : kKeys) {
    const KeyRect r = rect_of(k);
    if (x >= static_cast<std::int32_t>(r.x) && x < static_cast<std::int32_t>(r.x + r.w) &&
        y >= static_cast<std::int32_t>(r.y) && y < static_cast<std::int32_t>(r.y + r.h)) {
      return apply(k.key);
    }
  }
  return false;
}

void Calculator::show(double value) {
  // Division by zero and overflow both end here. The reset has to come first, since it would
  // otherwise wipe the error text and the flag that makes the next key start afresh.
  if (!std::isfinite(value)) {
    *this = Calculator();
    display_ = "Error";
    failed_ = true;
    return;
  }
  value_ = value;
  display_ = format_number(value);
}

// Works strictly left to right, without precedence: 2 + 3 * 4 = shows 5 at '*' and then 20. entry_
// is the number being typed, value_ the last result or left operand, pending_ the operator waiting
// for its right side. A false result does not mean the key was ignored: '+' after 5 stores the
// operator while the display stays "5".
bool Calculator::apply(char key) {
  const std::string before = display_;
  if (failed_ && key != 'c') *this = Calculator();
  // With nothing typed the last value stands in, so 5 + = gives 10, and an operator after '='
  // carries on from the result.
  auto operand = [&] { return entry_.empty() ? value_ : std::strtod(entry_.c_str(), nullptr); };
  auto compute = [&](double right) {
    switch (pending_) {
      case '+': return value_ + right;
      case '-': return value_ - right;
      case '*': return value_ * right;
      // NAN makes show report the error, for 0 / 0 as for 1 / 0.
      case '/': return right == 0 ? NAN : value_ / right;
      default: return right;
    }
  };
  if ((key >= '0' && key <= '9') || key == '.') {
    if (key == '.' && entry_.find('.') != std::string::npos) return false;
    // Stops at 14 characters, which keeps the entry within the 15 columns. The "0" put before a
    // leading point goes into an empty entry, so it cannot break the limit.
    if (entry_.size() >= kDisplayColumns - 1) return false;
    // A lone zero is replaced by the next digit, so 0 then 7 reads "7", while 0 then '.' keeps it
    // as "0.".
    if (entry_ == "0" && key != '.') entry_.clear();
    if (entry_.empty() && key == '.') entry_ = "0";
    entry_ += key;
    display_ = entry_;
  } else if (key == '<') {
    // A finished result is not editable; backspace works on typed characters.
    if (entry_.empty()) return false;
    entry_.pop_back();
    display_ = entry_.empty() ? "0" : entry_;
  } else if (key == 'c') {
    *this = Calculator();
  } else if (key == '=') {
    show(compute(operand()));
    // Cleared after operand() has read it, so the next digit starts a new number while value_
    // keeps the result. With no operator pending, another '=' leaves the value as it is.
    entry_.clear();
    pending_ = 0;
  } else {
    // An operator right after another replaces it.
    if (!entry_.empty()) show(pending_ ? compute(operand()) : operand());
    entry_.clear();
    // After an error the operator is dropped; keeping it would apply it to the number typed next.
    if (!failed_) pending_ = key;
  }
  return display_ != before;
}

RgbaImage Calculator::render(std::string_view display) {
  RgbaImage image = RgbaImage::filled(kCalculatorWidth, kCalculatorHeight, 0x30343CFF);
  fill_rect(image, kGap, kGap, kCalculatorWidth - 2 * kGap, 44, 0xD8E8D0FF);
  const std::string shown = fit(std::string(display), kDisplayColumns, true);
  // Padding to the full 15 columns lets the text start at a fixed x and still end 6 pixels inside
  // the display's right edge.
  draw_text(image, kCalculatorWidth - kGap - 6 - kDisplayColumns * kCell, kGap + 12, shown, kInk, kScale);
  for (const auto& k : kKeys) {
    const KeyRect r = rect_of(k);
    const bool op = std::string_view("+-*/=").find(k.key) != std::string_view::npos;
    fill_rect(image, r.x, r.y, r.w, r.h, op ? 0xE09030FF : k.key == 'c' || k.key == '<' ? 0xA0A8B0FF : 0xF0F0F0FF);
    const std::uint32_t label = static_cast<std::uint32_t>(std::string_view(k.label).size()) * kCell;
    draw_text(image, r.x + (r.w - label) / 2, r.y + (r.h - kLine) / 2, k.label, kInk, kScale);
  }
  return image;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and later calls give the same bytes. Should the PNG encoding fail, checks.png is listed as an
// empty file.
const std::vector<OfferedFile>& files_window_files() {
  static const std::vector<OfferedFile> files = [] {
    RgbaImage picture = RgbaImage::filled(24, 24, 0);
    for (std::uint32_t y = 0; y < 24; ++y) {
      // Squares of 6 pixels: the colour changes whenever x / 6 + y / 6 goes from even to odd, so
      // (0, 0) and (7, 0) differ.
      for (std::uint32_t x = 0; x < 24; ++x) put_pixel(picture.at(x, y), ((x / 6 + y / 6) % 2) ? 0x2060C0FF : 0xF0C020FF);
    }
    auto png = encode_png(picture);
    std::string png_bytes = png ? std::string(png->begin(), png->end()) : std::string();
    return std::vector<OfferedFile>{
        {"notes.txt", "Notes from the stand-in machine.\nDrag these files out, or copy them with Ctrl+C.\n"},
        {"squares.csv", "n,square\n1,1\n2,4\n3,9\n4,16\n5,25\n"},
        {"checks.png", std::move(png_bytes)},
    };
  }();
  return files;
}

// Rows are not limited here: the window has room for (180 - 36) / 22 = 6, and the three files end
// at y = 102.
RgbaImage render_files_window() {
  RgbaImage image = titled_sheet(kFilesWidth, kFilesHeight, "Files - drag or Ctrl+C");
  std::uint32_t y = kListTop;
  for (const auto& f : files_window_files()) {
    fill_rect(image, 8, y + 3, 12, 14, 0x6080C0FF);
    draw_text(image, 28, y, fit(f.name, 16, false) + fit(size_text(f.bytes.size()), 10, true), kInk, kScale);
    y += kRowHeight;
  }
  return image;
}

RgbaImage render_received_files(std::span<const ReceivedRow> rows) {
  RgbaImage image = titled_sheet(kReceivedWidth, kReceivedHeight, "Received files");
  // (220 - 36) / 22 gives 8 rows. Beyond that the oldest drop off the top: with 10 files, drawing
  // starts at index 2.
  const std::size_t fit_rows = (kReceivedHeight - kListTop) / kRowHeight;
  const std::size_t first = rows.size() > fit_rows ? rows.size() - fit_rows : 0;
  std::uint32_t y = kListTop;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const std::string line =
        fit(r.name, 20, false) + fit(size_text(r.size), 9, true) + "  " + r.sha256_hex.substr(0, 12);
    draw_text(image, 6, y, line, kInk, kScale);
    y += kRowHeight;
  }
  return image;
}

}  // namespace norla::testing::agent

namespace norla::testing::agent {

namespace {

// Makes types comparable: "Text/HTML ; charset=utf-8" becomes "text/html". X11's "UTF8_STRING"
// comes out in lower case too, which is the spelling render_pasted compares with.
std::string essence(std::string_view type) {
  std::string out(type.substr(0, type.find(';')));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::optional<RgbaImage> decode_image(const std::string& type, const std::string& bytes) {
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // A placeholder error, replaced by whichever decoder the type selects. The type must already be
  // in lower case without parameters, as essence returns it.
  base::Result<RgbaImage, std::string> image = base::make_unexpected(std::string());
  if (type == "image/png") {
    image = decode_png(data);
  } else if (type == "image/jpeg") {
    image = decode_jpeg(data);
  } else if (type == "image/webp") {
    image = decode_webp(data);
  } else {
    return std::nullopt;
  }
  if (!image) return std::nullopt;
  return std::move(*image);
}

// `image` scaled down (nearest) to fit `width` x `height`, never up.
RgbaImage fit_image(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  // An empty image goes back unchanged, which avoids dividing by zero below.
  if (image.width == 0 || image.height == 0) return image;
  // The tighter side decides: 1000 x 500 into 516 x 200 takes the smaller of 0.516 and 0.4 and
  // becomes 400 x 200. The minimum of 1 below keeps a very flat image from vanishing.
  const double scale = std::min({1.0, static_cast<double>(width) / image.width,
                                 static_cast<double>(height) / image.height});
  const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.width * scale));
  const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.height * scale));
  RgbaImage out = RgbaImage::filled(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = image.at(std::min(image.width - 1, x * image.width / w),
                                       std::min(image.height - 1, y * image.height / h));
      std::copy(p, p + 4, out.at(x, y));
    }
  }
  return out;
}

// The lines of `text` as they show `columns` wide: each line broken at the
// edge; tabs and carriage returns shown as spaces and nothing.
std::vector<std::u32string> wrapped(std::string_view text, std::size_t columns) {
  std::vector<std::u32string> lines(1);
  for (char32_t c : code_points(text)) {
    if (c == U'\r') continue;
    if (c == U'\n') {
      lines.emplace_back();
      continue;
    }
    // Breaks only when another character arrives, so a line exactly `columns` long followed by a
    // newline leaves no blank line behind. With 4 columns "abcdef" becomes "abcd" and "ef".
    if (lines.back().size() >= columns) lines.emplace_back();
    lines.back().push_back(c == U'\t' ? U' ' : c);
  }
  return lines;
}

}  // namespace

// Lists the formats with their sizes, then previews one of them: the first image that decodes,
// else the HTML, else the plain text. The size is clamped to the window's limits, so the picture
// can differ from the size asked for.
RgbaImage render_pasted(const PastedContent& content, std::uint32_t width, std::uint32_t height) {
  width = std::clamp(width, kPastedMinWidth, kPastedMaxWidth);
  height = std::clamp(height, kPastedMinHeight, kPastedMaxHeight);
  RgbaImage image = titled_sheet(width, height, content.how + ":");
  const std::size_t columns = std::max<std::uint32_t>(1, (width - 12) / kCell);
  std::uint32_t y = kListTop;
  std::optional<RgbaImage> picture;
  const std::string* html = nullptr;
  const std::string* text = nullptr;
  for (const auto& [type, bytes] : content.formats) {
    const std::string kind = essence(type);
    std::string line = fit(kind, 14, false) + " " + size_text(bytes.size());
    if (kind.starts_with("image/")) {
      auto decoded = decode_image(kind, bytes);
      if (decoded) line += ", " + std::to_string(decoded->width) + " x " + std::to_string(decoded->height);
      if (decoded && !picture) picture = std::move(*decoded);
    } else if (kind == "text/html" && !html) {
      html = &bytes;
    } else if ((kind == "text/plain" || kind == "utf8_string") && !text) {
      text = &bytes;
    }
    // A line that does not fit is skipped, but y still advances, which lets the check after the
    // loop see that no room is left.
    if (y + kLine <= height) draw_text(image, 6, y, fit(line, columns, false), kInk, kScale);
    y += kLine + 2;
  }
  y += 4;
  // Also protects the unsigned arithmetic below: past this point height - y is at least kLine.
  if (y + kLine > height) return image;
  fill_rect(image, 6, y - 4, width - 12, 1, kRule);
  if (picture) {
    // Fitting to the remaining area keeps the row copies inside the sheet. They overwrite the
    // paper, alpha included, with no blending.
    RgbaImage shown = fit_image(*picture, width - 12, height - y - 4);
    for (std::uint32_t row = 0; row < shown.height; ++row) {
      std::copy(shown.at(0, row), shown.at(0, row) + std::size_t{shown.width} * 4, image.at(6, y + row));
    }
    return image;
  }
  // HTML is shown as its source characters, tags included.
  const std::string* shown = html ? html : text;
  if (!shown) return image;
  for (const auto& line : wrapped(*shown, columns)) {
    // Text past the bottom edge is left out.
    if (y + kLine > height) break;
    for (std::size_t i = 0; i < line.size(); ++i) {
      draw_char(image, 6 + static_cast<std::uint32_t>(i) * kCell, y, line[i], kInk, kScale);
    }
    y += kLine;
  }
  return image;
}

}  // namespace norla::testing::agent
