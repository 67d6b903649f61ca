#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The program's mark, an eight-petalled star, as a square RGBA picture for
// the tray, the page windows and the notification icon file.
namespace app::shell {

enum class MarkStyle : std::uint8_t {
  Light = 0,  // for light backgrounds: dark cardinal petals, no outline
  Dark = 1,   // for dark backgrounds: the cardinal petals get a light border
};

// The mark's SVG text (exposed for tests of its shape).
std::string mark_svg(MarkStyle style, bool badge);

// size × size pixels, four bytes each (red, green, blue, straight alpha), row
// by row from the top. With `badge`, a red disc sits at the top right with a
// transparent ring cut out of the mark around it. `size` must not be 0.
std::vector<std::uint8_t> render_mark_icon(MarkStyle style, std::uint32_t size, bool badge);

}  // namespace app::shell
