/*
 * Builds the pictures and draw commands for a fixed scene of three windows: a text window, a
 * gallery of tiles in different encodings, and a menu. The constructor makes the window records
 * and encodes the tiles once, and shared() hands out that one const scene, so full frames reuse
 * the bytes. full_frame repaints whole windows through add_draws, while copy_frame and text_frame
 * build updates on top of an earlier frame named by its reference. Draws that carry image data are
 * paired with the pixels they were made from; fills and copies carry an empty image. Full and
 * incremental text frames both take their pixels from render_text_window, so they agree for the
 * same string.
 */
#include "testing/agent/desktop_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "testing/agent/bitmap_font.h"
#include "testing/agent/paint.h"

namespace norla::testing::agent {

namespace {

namespace vv1 = ::marquen::norla::virtualdesktop::v1;

constexpr std::string_view kLog = "norla_testing::agent";

// Maps each target pixel back to a source pixel with integer division, so the index stays below
// the source size. Going from 16 to 32 pixels, columns 30 and 31 both read source column 15, and
// each source pixel becomes a 2 x 2 block.
RgbaImage scale_nearest(const RgbaImage& from, std::uint32_t width, std::uint32_t height) {
  RgbaImage to = RgbaImage::filled(width, height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p =
          from.pixels.data() + (std::size_t{y * from.height / height} * from.width + x * from.width / width) * 4;
      std::copy(p, p + 4, to.at(x, y));
    }
  }
  return to;
}

constexpr std::uint32_t kTextWidth = 480, kTextHeight = 200;
constexpr std::uint32_t kTextInset = 4;
// The text window is a fill of the whole 480 x 200 window with a 472 x 192 picture laid 4 pixels
// in, which leaves the frame colour showing as a border. Coordinates inside the picture need
// kTextInset added to become window coordinates.
constexpr std::uint32_t kTextInnerWidth = kTextWidth - 2 * kTextInset;
constexpr std::uint32_t kTextInnerHeight = kTextHeight - 2 * kTextInset;
constexpr std::uint32_t kScale = 2;
constexpr std::uint32_t kCellWidth = kGlyphWidth * kScale, kCellHeight = kGlyphHeight * kScale;
constexpr std::uint32_t kMargin = 6;
// 472 less a margin of 6 on both sides leaves 460 pixels for whole character cells; a partial cell
// at the end is dropped.
constexpr std::uint32_t kColumns = (kTextInnerWidth - 2 * kMargin) / kCellWidth;  // 38
constexpr std::uint32_t kTextTop = 32;
constexpr std::uint32_t kLines = (kTextInnerHeight - kTextTop) / kCellHeight;  // 8
constexpr std::string_view kHeader = "Norla text window - type here";

// Colours are packed with the alpha in the lowest byte, which stripes relies on when it ORs in its
// own alpha.
constexpr std::uint32_t kFrameColour = 0x4060A0FF;
constexpr std::uint32_t kPaper = 0xF8F8F0FF;
constexpr std::uint32_t kInk = 0x101010FF;
constexpr std::uint32_t kHeaderInk = 0x2040A0FF;
constexpr std::uint32_t kRule = 0xA0A0A0FF;

constexpr std::uint32_t kGalleryWidth = 256, kGalleryHeight = 136;
constexpr std::uint32_t kGalleryBackground = 0x303848FF;
constexpr std::uint32_t kGalleryFill = 0xC04040FF;
constexpr std::uint32_t kMenuWidth = 160, kMenuHeight = 72;

// Deterministic patterns for the tiles.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  // Red runs from 0 to 255 across and green from 0 to 255 down. The divisors w - 1 and h - 1 make
  // the last pixel reach exactly 255 (31 * 255 / 31), so both sizes must be at least 2.
  RgbaImage image = RgbaImage::filled(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = image.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return image;
}

RgbaImage disc(std::uint32_t size) {
  RgbaImage image = RgbaImage::filled(size, size, 0x00000000);
  // The centre lies between pixels for an even size: 32 gives a centre of 15.5 and a radius of 14,
  // so the disc stays clear of the edges. Pixels outside it are translucent, not fully
  // transparent, which keeps their colour meaningful.
  const float c = (static_cast<float>(size) - 1) / 2, r = static_cast<float>(size) / 2 - 2;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const float d = std::hypot(static_cast<float>(x) - c, static_cast<float>(y) - c);
      put_pixel(image.at(x, y), d <= r ? 0xFF8000FF : 0x2080FF60);
    }
  }
  return image;
}

RgbaImage photo(std::uint32_t size) {
  // Smooth colour with a few edges, the kind of content a JPEG carries.
  RgbaImage image = RgbaImage::filled(size, size, 0);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      auto* p = image.at(x, y);
      // The ramps stay within a byte for the sizes used: at 32 pixels red falls from 200 to 76 and
      // green rises from 60 to 215. From a size of 41 green would pass 255 and wrap.
      p[0] = static_cast<std::uint8_t>(200 - y * 4);
      p[1] = static_cast<std::uint8_t>(60 + x * 5);
      p[2] = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 220 : 40);
      p[3] = 255;
    }
  }
  return image;
}

RgbaImage stripes(std::uint32_t size, bool with_alpha) {
  // With alpha, no pixel is fully transparent: a lossless encoder may change
  // the colour under alpha 0.
  RgbaImage image = RgbaImage::filled(size, size, 0);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // Diagonal bands, each 4 pixels wide: x + y from 0 to 3 is dark, 4 to 7 is light, and so on.
      const bool dark = ((x + y) / 4) % 2 == 0;
      std::uint32_t rgba = dark ? 0x204060FF : 0xE0E0A0FF;
      // Alpha grows from 32 in the top row to 255 in the bottom one (32 + 31 * 223 / 31 for size
      // 32). The base colours end in 00 so that the OR sets the alpha byte alone.
      if (with_alpha) rgba = (dark ? 0x20C04000u : 0xF0F0F000u) | (32 + y * 223 / (size - 1));
      put_pixel(image.at(x, y), rgba);
    }
  }
  return image;
}

RgbaImage checker(std::uint32_t size, std::uint32_t cell) {
  static constexpr std::uint32_t kColours[] = {0xFF0000FF, 0x00FF00FF, 0x0000FFFF, 0xFFFF00FF};
  RgbaImage image = RgbaImage::filled(size, size, 0);
  for (std::uint32_t y = 0; y < size; ++y) {
    // Each row of cells starts two colours further on, so vertical neighbours differ too: the
    // first row is red, green, blue, yellow and the second blue, yellow, red, green.
    for (std::uint32_t x = 0; x < size; ++x) put_pixel(image.at(x, y), kColours[(x / cell + 2 * (y / cell)) % 4]);
  }
  return image;
}

RgbaImage menu_label() {
  // Must match the size of the menu_label_ tile, or the label would be treated as a scaled image.
  RgbaImage image = RgbaImage::filled(kMenuWidth - 10, kMenuHeight - 12, 0xFFFFFFFF);
  const std::u32string items[] = {U"Open", U"Quit"};
  for (std::uint32_t line = 0; line < 2; ++line) {
    for (std::uint32_t i = 0; i < items[line].size(); ++i) {
      draw_char(image, 4 + i * kCellWidth, 4 + line * (kCellHeight + 8), items[line][i], kInk, kScale);
    }
  }
  return image;
}

// An empty result tells the caller to send raw pixels. It is returned both when encoding fails and
// for encodings without an encoder here, such as Raw; the latter starts from a successful empty
// value, so it logs no warning.
base::Bytes encoded_or_empty(dv1::Encoding encoding, const RgbaImage& image) {
  base::Result<base::Bytes, std::string> encoded = base::Bytes();
  switch (encoding) {
    case dv1::Encoding::Png:
      encoded = encode_png(image);
      break;
    case dv1::Encoding::Jpeg:
      encoded = encode_jpeg(image, 90);
      break;
    case dv1::Encoding::Webp:
      encoded = encode_webp_lossless(image);
      break;
    default:
      break;
  }
  if (!encoded) {
    // Sent raw instead (the tile's encoding is then treated as not asked for).
    base::log::warn(kLog, "a tile could not be encoded", {{"error", encoded.error()}});
    return {};
  }
  return std::move(*encoded);
}

dv1::WindowDraw fill_draw(std::uint64_t window, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                          std::uint32_t rgba) {
  dv1::WindowDraw d;
  d.window_id = window;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.encoding = dv1::Encoding::Fill;
  d.fill_pixel = rgba;
  return d;
}

// Minimum and maximum size are both set to the geometry, which gives the window a fixed size. The
// resize counter is the same constant that the frames put in their references, so the two must
// change together.
wv1::Window window_record(std::uint64_t id, vv1::Rectangle geometry, std::string title, std::uint32_t type) {
  wv1::Window w;
  w.window_id = id;
  w.geometry = geometry;
  w.resize_counter = kSceneResizeCounter;
  w.window_types = {static_cast<wv1::WindowType>(type)};
  w.title = std::move(title);
  w.res_name = "norla-text";
  w.res_class = "NorlaText";
  w.desktop_file_id = "norla-text.desktop";
  w.pid = 4001;
  wv1::SizeHints hints;
  hints.min_width = hints.max_width = geometry.width;
  hints.min_height = hints.max_height = geometry.height;
  w.size_hints = hints;
  return w;
}

}  // namespace

AskedEncodings AskedEncodings::from(const dv1::ClientHello& hello) {
  AskedEncodings asked;
  for (auto e : hello.encodings) {
    // Flags are ORed in, so the order of the list and repeated entries make no difference, and
    // encodings not named here are skipped.
    asked.png |= e == dv1::Encoding::Png;
    asked.jpeg |= e == dv1::Encoding::Jpeg;
    asked.webp |= e == dv1::Encoding::Webp;
  }
  return asked;
}

std::shared_ptr<const DesktopScene> DesktopScene::shared() {
  // A function-local static is built on the first call, and C++ guarantees that concurrent first
  // calls wait for that one construction. The tiles are therefore encoded once per process.
  static const std::shared_ptr<const DesktopScene> scene(new DesktopScene());
  return scene;
}

DesktopScene::DesktopScene() {
  auto text = window_record(kTextWindowId, {80, 80, kTextWidth, kTextHeight}, "Norla text window", 1);
  text.allowed_actions = {wv1::WindowAction::Close, wv1::WindowAction::Minimize};
  auto gallery = window_record(kGalleryWindowId, {600, 80, kGalleryWidth, kGalleryHeight}, "Norla draw gallery", 1);
  gallery.transient_for = kTextWindowId;
  gallery.allowed_actions = {wv1::WindowAction::Close};
  auto menu = window_record(kMenuWindowId, {120, 300, kMenuWidth, kMenuHeight}, "", 9);
  menu.override_redirect = true;
  menu.transient_for = kTextWindowId;
  // Drops the fixed-size hints that window_record filled in.
  menu.size_hints.reset();
  windows_ = {std::move(text), std::move(gallery), std::move(menu)};

  auto tile = [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, dv1::Encoding e, RgbaImage src) {
    Tile t{x, y, w, h, e, std::move(src), {}};
    // Encodes from t.source because src has already been moved into the tile.
    t.encoded = encoded_or_empty(e, t.source);
    return t;
  };
  // Tiles of 32 pixels sit 40 apart, leaving gaps of 8. The second row leaves x from 56 to 200
  // free for the copy_frame target and the plain fill that add_draws puts at x 144.
  gallery_.push_back(tile(8, 8, 32, 32, dv1::Encoding::Raw, gradient(32, 32)));
  gallery_.push_back(tile(48, 8, 32, 32, dv1::Encoding::Png, disc(32)));
  gallery_.push_back(tile(88, 8, 32, 32, dv1::Encoding::Jpeg, photo(32)));
  gallery_.push_back(tile(128, 8, 32, 32, dv1::Encoding::Webp, stripes(32, false)));
  gallery_.push_back(tile(168, 8, 32, 32, dv1::Encoding::Webp, stripes(32, true)));
  // This source and those of the two 48 pixel tiles below are smaller than their tiles, which
  // exercises scaling: this one is scaled here before sending, while the others carry a
  // scaled_size if sent encoded.
  gallery_.push_back(tile(208, 8, 32, 32, dv1::Encoding::Raw, checker(16, 4)));
  gallery_.push_back(tile(8, 56, 48, 48, dv1::Encoding::Png, disc(24)));
  gallery_.push_back(tile(200, 56, 48, 48, dv1::Encoding::Jpeg, photo(16)));
  menu_label_ = tile(5, 6, kMenuWidth - 10, kMenuHeight - 12, dv1::Encoding::Png, menu_label());
}

void DesktopScene::add_draws(std::uint64_t window, const AskedEncodings& asked, std::string_view text,
                             std::vector<SceneDraw>& out) const {
  // Sends a tile in its own encoding when the participant asked for it and encoded bytes exist,
  // and as raw pixels otherwise. A Raw tile is never "wanted", so it takes the second path as
  // well.
  auto image_draw = [&](const Tile& t) {
    dv1::WindowDraw d;
    d.window_id = window;
    d.x = t.x;
    d.y = t.y;
    d.width = t.width;
    d.height = t.height;
    const bool wanted = (t.encoding == dv1::Encoding::Png && asked.png) ||
                        (t.encoding == dv1::Encoding::Jpeg && asked.jpeg) ||
                        (t.encoding == dv1::Encoding::Webp && asked.webp);
    const bool scaled = t.source.width != t.width || t.source.height != t.height;
    if (wanted && !t.encoded.empty()) {
      d.encoding = t.encoding;
      d.data = t.encoded;
      // The data holds the smaller source, so its real size is stated beside the draw's size:
      // disc(24) in a 48 x 48 draw gives 24 x 24.
      if (scaled) d.scaled_size = vv1::Size{t.source.width, t.source.height};
      // The paired picture is the unscaled source before encoding, so for a JPEG the decoded
      // pixels can differ slightly from it.
      out.push_back(SceneDraw{std::move(d), t.source});
      return;
    }
    // Raw pixels are never scaled by the client: they come in the draw's
    // own size, scaled here (nearest) when the tile's source is smaller.
    RgbaImage raw = scaled ? scale_nearest(t.source, t.width, t.height) : t.source;
    d.encoding = dv1::Encoding::Raw;
    // The bytes are taken before raw is moved into the SceneDraw on the next step; swapping the
    // two would read from an emptied image.
    d.data = base::Bytes::copy_from(std::span<const std::uint8_t>(raw.pixels));
    out.push_back(SceneDraw{std::move(d), std::move(raw)});
  };
  switch (window) {
    case kTextWindowId: {
      // The background fill has to come first, since later draws in the list go on top of it.
      out.push_back({fill_draw(window, 0, 0, kTextWidth, kTextHeight, kFrameColour), {}});
      RgbaImage inner = render_text_window(text);
      dv1::WindowDraw d;
      d.window_id = window;
      d.x = kTextInset;
      d.y = kTextInset;
      d.width = inner.width;
      d.height = inner.height;
      d.encoding = dv1::Encoding::Raw;
      d.data = base::Bytes::copy_from(std::span<const std::uint8_t>(inner.pixels));
      out.push_back(SceneDraw{std::move(d), std::move(inner)});
      break;
    }
    case kGalleryWindowId:
      out.push_back({fill_draw(window, 0, 0, kGalleryWidth, kGalleryHeight, kGalleryBackground), {}});
      for (const auto& t : gallery_) image_draw(t);
      out.push_back({fill_draw(window, 144, 56, 48, 48, kGalleryFill), {}});
      break;
    case kMenuWindowId:
      out.push_back({fill_draw(window, 0, 0, kMenuWidth, kMenuHeight, 0x202020FF), {}});
      // Inset by one pixel on each side, so the dark fill beneath remains as a one pixel outline.
      out.push_back({fill_draw(window, 1, 1, kMenuWidth - 2, kMenuHeight - 2, 0xFFFFFFFF), {}});
      image_draw(menu_label_);
      break;
    default:
      break;
  }
}

SceneFrame DesktopScene::full_frame(std::span<const std::uint64_t> window_ids, const AskedEncodings& asked,
                                    std::string_view text) const {
  SceneFrame frame;
  for (auto id : window_ids) {
    // Unknown ids get neither a reference nor draws, so a caller can pass ids of windows that this
    // scene does not paint.
    if (id != kTextWindowId && id != kGalleryWindowId && id != kMenuWindowId) continue;
    // Reference frame 0 means the window is painted on top of nothing, so the draws that follow
    // must cover it completely; the fills over the full window size see to that.
    frame.references.push_back(dv1::FrameReference{id, 0, kSceneResizeCounter});
    add_draws(id, asked, text, frame.draws);
  }
  return frame;
}

SceneFrame DesktopScene::copy_frame(std::uint64_t reference) {
  SceneFrame frame;
  frame.references.push_back(dv1::FrameReference{kGalleryWindowId, reference, kSceneResizeCounter});
  dv1::WindowDraw d;
  d.window_id = kGalleryWindowId;
  // Copies the 72 x 32 area at (8, 8), which holds the first two tiles and the gap between them,
  // to (64, 56). Source rows 8 to 39 and target rows 56 to 87 do not overlap, and the target ends
  // at x 136, short of the fill at 144. The referenced frame must already show those tiles.
  d.x = 64;
  d.y = 56;
  d.width = 72;
  d.height = 32;
  d.encoding = dv1::Encoding::Copy;
  d.source_x = 8;
  d.source_y = 8;
  frame.draws.push_back(SceneDraw{std::move(d), {}});
  return frame;
}

// Renders the window for both strings and sends the one rectangle that covers all differences.
// Comparing pixels rather than characters also catches the moved caret, wrapping and scrolling.
SceneFrame DesktopScene::text_frame(std::uint64_t reference, std::string_view before, std::string_view after,
                                    const AskedEncodings& asked) {
  SceneFrame frame;
  frame.references.push_back(dv1::FrameReference{kTextWindowId, reference, kSceneResizeCounter});
  const RgbaImage was = render_text_window(before);
  const RgbaImage now = render_text_window(after);
  // The smallest rectangle holding every pixel that differs: rows that are
  // equal are compared whole, the others from both ends.
  std::uint32_t left = now.width, top = now.height, right = 0, bottom = 0;
  const auto same = [&](std::uint32_t x, std::uint32_t y) { return std::memcmp(was.at(x, y), now.at(x, y), 4) == 0; };
  for (std::uint32_t y = 0; y < now.height; ++y) {
    // Besides saving work, skipping equal rows keeps the two scans below in bounds: they have no
    // limit of their own and stop because the row has at least one differing pixel.
    if (std::memcmp(was.at(0, y), now.at(0, y), std::size_t{now.width} * 4) == 0) continue;
    top = std::min(top, y);
    bottom = y + 1;
    std::uint32_t x = 0;
    while (same(x, y)) ++x;
    left = std::min(left, x);
    x = now.width;
    while (same(x - 1, y)) --x;
    // right and bottom are exclusive. If only pixels 10 to 12 of row 50 differ, the result is left
    // 10, right 13, top 50, bottom 51, a 3 x 1 rectangle.
    right = std::max(right, x);
  }
  // With no differing row, left is still the full width and right still 0. The frame then has its
  // reference but no draws, so callers must accept an empty draw list.
  if (right <= left) return frame;
  RgbaImage changed{right - left, bottom - top, {}};
  changed.pixels.reserve(std::size_t{changed.width} * changed.height * 4);
  for (std::uint32_t y = top; y < bottom; ++y) {
    changed.pixels.insert(changed.pixels.end(), now.at(left, y), now.at(right, y));
  }
  dv1::WindowDraw d;
  d.window_id = kTextWindowId;
  d.x = kTextInset + left;
  d.y = kTextInset + top;
  d.width = changed.width;
  d.height = changed.height;
  // An empty png stands for both "not asked for" and "could not be encoded", and either way the
  // raw pixels go out.
  base::Bytes png = asked.png ? encoded_or_empty(dv1::Encoding::Png, changed) : base::Bytes();
  if (!png.empty()) {
    d.encoding = dv1::Encoding::Png;
    d.data = std::move(png);
  } else {
    d.encoding = dv1::Encoding::Raw;
    d.data = base::Bytes::copy_from(std::span<const std::uint8_t>(changed.pixels));
  }
  frame.draws.push_back(SceneDraw{std::move(d), std::move(changed)});
  return frame;
}

RgbaImage DesktopScene::render_text_window(std::string_view text) {
  RgbaImage image = RgbaImage::filled(kTextInnerWidth, kTextInnerHeight, kPaper);
  std::uint32_t x = kMargin;
  for (char c : kHeader) {
    draw_char(image, x, 4, static_cast<char32_t>(c), kHeaderInk, kScale);
    x += kCellWidth;
  }
  fill_rect(image, kMargin, kTextTop - 5, kTextInnerWidth - 2 * kMargin, 1, kRule);

  // Lay the text out in lines of at most kColumns characters and keep the
  // last kLines of them; the caret follows the last character.
  std::vector<std::u32string> lines(1);
  for (char32_t c : code_points(text)) {
    if (c == U'\n') {
      lines.emplace_back();
      continue;
    }
    // A full line is broken only when another character arrives, so a newline right after the last
    // column ends that line without adding a blank one.
    if (lines.back().size() == kColumns) lines.emplace_back();
    lines.back().push_back(c);
  }
  // When the text ends exactly at the last column, the caret moves to the start of a new line
  // instead of past the right margin. This must come before first is worked out, because the extra
  // line can scroll the top one away.
  if (lines.back().size() == kColumns) lines.emplace_back();
  const std::size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  for (std::size_t l = first; l < lines.size(); ++l) {
    const std::uint32_t y = kTextTop + static_cast<std::uint32_t>(l - first) * kCellHeight;
    for (std::size_t i = 0; i < lines[l].size(); ++i) {
      draw_char(image, kMargin + static_cast<std::uint32_t>(i) * kCellWidth, y, lines[l][i], kInk, kScale);
    }
  }
  const std::uint32_t caret_x = kMargin + static_cast<std::uint32_t>(lines.back().size()) * kCellWidth;
  const std::uint32_t caret_y = kTextTop + static_cast<std::uint32_t>(lines.size() - 1 - first) * kCellHeight;
  fill_rect(image, caret_x, caret_y, 2, kCellHeight - 2, kInk);
  return image;
}

}  // namespace norla::testing::agent
