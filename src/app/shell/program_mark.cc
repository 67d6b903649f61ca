/*
 * Builds a star-shaped mark as SVG text and rasterises it to straight-alpha RGBA bytes.
 * render_mark_icon takes the text from mark_svg, has librsvg draw it through cairo onto a square
 * surface, then converts cairo's premultiplied words pixel by pixel. The drawing uses units of 0
 * to 160 and meets the requested size only at rendering. Failures end the process through fault
 * and do not reach the caller.
 */
#include "app/shell/program_mark.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/log.h"

namespace app::shell {
namespace {

// One petal pointing up, from the centre (80, 80) to its tip at (80, 8). mark_petals rotates it
// about that centre, so the first point must stay there.
constexpr const char* kPetal = "M80 80 L64.7 43 L80 8 L95.3 43 Z";
constexpr const char* kBadgeColour = "#e5484d";

// A fault of the program, not of its input: the process stops on it.
[[noreturn]] void fault(const char* what) {
  base::log::error("marquen_norla_desktop", what);
  base::log::flush();
  std::abort();
}

std::string mark_petals(std::initializer_list<int> angles) {
  std::string out;
  for (int a : angles) {
    out += "<path d=\"";
    out += kPetal;
    out += "\" transform=\"rotate(" + std::to_string(a) + " 80 80)\"/>";
  }
  return out;
}

struct Colours {
  const char* diagonal;
  const char* cardinal;
  const char* outline;
};

Colours colours_of(MarkStyle style) {
  if (style == MarkStyle::Light) return {"#e2e3e6", "#151619", "none"};
  return {"#c3c4c9", "#151619", "#f9fafb"};
}

// Premultiplied to straight alpha, halves rounding up.
std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t alpha) {
  // Both sides are doubled so that adding alpha rounds in integers: c = 64 at alpha 128 gives
  // (32640 + 128) / 256 = 128. alpha must not be 0; a c above alpha would pass 255 and is capped.
  const std::uint32_t v = (c * 255 * 2 + alpha) / (alpha * 2);
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

std::string mark_svg(MarkStyle style, bool badge) {
  const Colours c = colours_of(style);
  std::string defs, mask, badge_disc;
  if (badge) {
    defs =
        "<mask id=\"cut\"><rect width=\"160\" height=\"160\" fill=\"#fff\"/>"
        "<circle cx=\"128\" cy=\"32\" r=\"36\" fill=\"#000\"/></mask>";
    mask = " mask=\"url(#cut)\"";
    badge_disc = std::string("<circle cx=\"128\" cy=\"32\" r=\"26\" fill=\"") + kBadgeColour + "\"/>";
  }
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 160 160\"><defs>";
  svg += defs;
  // The mask sits outside the scaling, so its circle of radius 36 and the disc of radius 26 share
  // units and leave a ring 10 wide. The disc follows the masked group, or it would be cut away
  // too.
  svg += "</defs><g" + mask + "><g transform=\"translate(80 80) scale(1.04) translate(-80 -80)\"><g fill=\"";
  svg += c.diagonal;
  svg += "\">" + mark_petals({45, 135, 225, 315}) + "</g><g fill=\"";
  svg += c.cardinal;
  svg += "\" stroke=\"";
  svg += c.outline;
  // The stroke is painted under the fill, so only its outer 4 units show. Scaled, tip and border
  // reach (72 + 4) * 1.04 = 79.04 from the centre, just inside the view box's 80.
  svg += "\" stroke-width=\"8\" stroke-linejoin=\"round\" paint-order=\"stroke\">";
  svg += mark_petals({0, 90, 180, 270});
  svg += "</g></g></g>" + badge_disc + "</svg>";
  return svg;
}

std::vector<std::uint8_t> render_mark_icon(MarkStyle style, std::uint32_t size, bool badge) {
  if (size == 0 || size > 4096) fault("a non-empty icon");
  const std::string svg = mark_svg(style, badge);

  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error), g_object_unref);
  if (!handle) {
    if (error) g_error_free(error);
    fault("the mark is valid SVG");
  }

  const int side = static_cast<int>(size);
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side), cairo_surface_destroy);
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(surface.get()), cairo_destroy);
  // cairo_create on a failed surface returns a context in an error state, so this check covers
  // both.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) fault("a non-empty icon");
  const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
    if (error) g_error_free(error);
    fault("the mark is valid SVG");
  }
  cairo_surface_flush(surface.get());

  // Cairo's ARGB32 is a premultiplied native-endian 32-bit word per pixel.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // Zero-filled, so pixels with alpha 0, which the loop skips, come out as four zeros.
  std::vector<std::uint8_t> out(std::size_t{size} * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint32_t word;
      // Rows are stride bytes apart, which may be more than size * 4.
      std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
      const std::uint32_t a = word >> 24, r = (word >> 16) & 0xff, g = (word >> 8) & 0xff, b = word & 0xff;
      std::uint8_t* px = &out[(std::size_t{y} * size + x) * 4];
      if (a == 255) {
        px[0] = static_cast<std::uint8_t>(r), px[1] = static_cast<std::uint8_t>(g);
        px[2] = static_cast<std::uint8_t>(b), px[3] = 255;
      } else if (a != 0) {
        px[0] = unpremultiply(r, a), px[1] = unpremultiply(g, a), px[2] = unpremultiply(b, a);
        px[3] = static_cast<std::uint8_t>(a);
      }
    }
  }
  return out;
}

}  // namespace app::shell
