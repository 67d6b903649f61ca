#pragma once

// What the agent stand-in's desktop shows, as pure data: its window records
// and the draws of its frames. The desktop server sends exactly these, so a
// test can build the same frames and compute the canvases a participant
// must end up with.
//
// Three windows, each at resize counter 1:
// - kTextWindowId, 480 x 200: the "text window". A fill of the whole window
//   (the frame colour) and one raw draw of its inner 472 x 192 pixels at
//   (4, 4), the output of render_text_window: a header line and the text
//   typed so far, in the built-in 6 x 10 font at twice its size. Typing
//   redraws only what changed (text_frame).
// - kGalleryWindowId, 256 x 136, owned by the text window (`transient_for`):
//   a background fill, then one tile per encoding (raw, PNG with alpha,
//   JPEG, opaque lossless WebP, lossless WebP with alpha, a 16 x 16 raw
//   image scaled to 32 x 32, a 24 x 24 PNG scaled to 48 x 48, a fill and a
//   16 x 16 JPEG scaled to 48 x 48). A second frame then copies the block
//   (8, 8, 72 x 32) to (64, 56) within the window.
// - kMenuWindowId, 160 x 72: an override-redirect pop-up (window type 9)
//   owned by the text window: a border fill, an inner fill and a PNG label.
// Image tiles use an encoding only when the participant's draw hello asked
// for it, and a raw draw of the same pixels otherwise.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "marquen/norla/virtualdesktop/window/v1/window.pb.h"
#include "testing/agent/image_codecs.h"

namespace norla::testing::agent {

namespace dv1 = ::marquen::norla::virtualdesktop::draw::v1;
namespace wv1 = ::marquen::norla::virtualdesktop::window::v1;

inline constexpr std::uint64_t kTextWindowId = 1;
inline constexpr std::uint64_t kGalleryWindowId = 2;
inline constexpr std::uint64_t kMenuWindowId = 3;
inline constexpr std::uint64_t kSceneResizeCounter = 1;

// The encodings a participant asked for in its draw channel hello.
struct AskedEncodings {
  bool png = false;
  bool jpeg = false;
  bool webp = false;

  static AskedEncodings from(const dv1::ClientHello& hello);
  static AskedEncodings all() { return {true, true, true}; }
};

// One draw as sent (frame id unset), with the pixels it was made from:
// empty for fill and copy, the unscaled source image for the others.
struct SceneDraw {
  dv1::WindowDraw draw;
  RgbaImage source;
};

// One frame before it is numbered: its references (reference frame 0 unless
// said otherwise) and its draws in order.
struct SceneFrame {
  std::vector<dv1::FrameReference> references;
  std::vector<SceneDraw> draws;
};

class DesktopScene {
 public:
  // The scene is built once (its encoded tiles are the same bytes every
  // time) and shared.
  static std::shared_ptr<const DesktopScene> shared();

  // The window records, in the order the window channel announces them.
  const std::vector<wv1::Window>& windows() const { return windows_; }

  // A full picture of the given windows (ascending ids): every draw of each,
  // the text window showing `text`. References frame 0, so it never depends
  // on what the participant showed before.
  SceneFrame full_frame(std::span<const std::uint64_t> window_ids, const AskedEncodings& asked,
                        std::string_view text) const;
  // The gallery's copy draw, which needs the gallery as `reference` drew it:
  // its reference is exact (a copy draw makes it so).
  static SceneFrame copy_frame(std::uint64_t reference);
  // What typing changes in the text window, as a desktop sends it: on top of
  // frame `reference` (which showed `before`), one draw of the smallest
  // rectangle that differs for `after`, a PNG when the participant asked for
  // it and raw otherwise; no draw when nothing differs.
  static SceneFrame text_frame(std::uint64_t reference, std::string_view before, std::string_view after,
                               const AskedEncodings& asked);

  // The inner picture of the text window for `text` (UTF-8): the header,
  // then the text's last lines that fit (38 columns, 8 lines; "\n" breaks a
  // line), a caret after the last character. Characters without a glyph
  // show as a hollow box.
  static RgbaImage render_text_window(std::string_view text);

 private:
  struct Tile {
    std::uint32_t x, y, width, height;
    dv1::Encoding encoding;
    RgbaImage source;
    base::Bytes encoded;  // empty for raw
  };
  DesktopScene();
  void add_draws(std::uint64_t window, const AskedEncodings& asked, std::string_view text,
                 std::vector<SceneDraw>& out) const;

  std::vector<wv1::Window> windows_;
  std::vector<Tile> gallery_;
  Tile menu_label_;
};

}  // namespace norla::testing::agent
