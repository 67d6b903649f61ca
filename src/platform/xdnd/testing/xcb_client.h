#pragma once

// Test-only: what a test or benchmark does as another X client of the
// display: name atoms, make plain windows that no window manager takes, and
// send client messages (XDND's, say) as any program would.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform::xdnd::testing {

inline xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// A mapped, white, override-redirect window of `c`.
inline xcb_window_t plain_window(xcb_connection_t* c, std::int16_t x, std::int16_t y, std::uint16_t width = 300,
                                 std::uint16_t height = 300) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, w);
  xcb_flush(c);
  return w;
}

inline void send_client_message(xcb_connection_t* c, xcb_window_t to, xcb_window_t named, xcb_atom_t type,
                                std::array<std::uint32_t, 5> data) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = named;
  e.type = type;
  for (int i = 0; i < 5; ++i) e.data.data32[i] = data[i];
  xcb_send_event(c, false, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  xcb_flush(c);
}

}  // namespace platform::xdnd::testing
