/*
 * Times a selection transfer by the X11 INCR protocol with little else around it. run_bare_incr()
 * starts a thread that owns the selection, then fetches it once per iteration through an
 * IncrReader on another connection. The two pace each other through one property on the reader's
 * window: the owner writes a piece, the reader reads and deletes it, and the deletion asks for the
 * next, until an empty piece ends the transfer. The owner must hold the selection before the
 * reader asks, and runs until a client message stops it.
 */
#include "bench/common/xcb_incr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

xcb_window_t make_property_window(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  return w;
}

IncrReader::IncrReader(const char* selection_name, const char* target_name)
    : c(xcb_connect(nullptr, nullptr)),
      w(make_property_window(c)),
      selection(intern_atom(c, selection_name)),
      target(intern_atom(c, target_name)),
      prop(intern_atom(c, "BENCH_READ")),
      incr(intern_atom(c, "INCR")) {}

IncrReader::~IncrReader() { xcb_disconnect(c); }

std::uint32_t IncrReader::server_time() {
  // Appending nothing leaves the value as it is but still makes the server send a PropertyNotify,
  // which carries its time.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, w, prop, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(c);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    bool property = (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
    std::uint32_t time = property ? reinterpret_cast<xcb_property_notify_event_t*>(e)->time : 0;
    std::free(e);
    if (property) return time;
  }
  return 0;
}

std::size_t IncrReader::read() {
  xcb_delete_property(c, w, prop);
  xcb_convert_selection(c, w, selection, target, prop, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::size_t total = 0;
  bool incremental = false;
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    std::uint8_t type = e->response_type & 0x7F;
    // The first answer is the SelectionNotify; after that only new values of our property count.
    // The PropertyNotify of the owner's INCR write comes before the SelectionNotify and is passed
    // over, as are those of our own deletions.
    bool take = (type == XCB_SELECTION_NOTIFY && !incremental) ||
                (type == XCB_PROPERTY_NOTIFY && incremental &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->state == XCB_PROPERTY_NEW_VALUE &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == prop);
    std::free(e);
    if (!take) continue;
    // The 1 deletes the property once it is read to its end, which asks the owner for the next
    // piece. The length is in 4-byte units, so one read takes up to 4 MiB.
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20), nullptr);
    if (!r) return 0;
    int len = xcb_get_property_value_length(r);
    bool is_incr = r->type == incr;
    std::free(r);
    xcb_flush(c);
    if (!incremental) {
      // A plain value is the whole answer, and a refused request leaves no property and so gives
      // 0. An INCR value holds only a size, which isn't counted.
      if (!is_incr) return static_cast<std::size_t>(len);
      incremental = true;
      continue;
    }
    if (len == 0) return total;
    total += static_cast<std::size_t>(len);
  }
  return total;
}

namespace {

// The bare owner: the INCR protocol from memory, nothing else, until a
// client message stops it.
void bare_owner(const char* selection_name, const std::string& p, std::size_t piece, std::atomic<bool>& ready,
                std::atomic<xcb_window_t>& window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t w = make_property_window(c);
  window = w;
  xcb_atom_t selection = intern_atom(c, selection_name), incr = intern_atom(c, "INCR");
  xcb_set_selection_owner(c, w, selection, XCB_CURRENT_TIME);
  // Waiting for this reply makes sure that the server has handled the ownership request before
  // ready lets the reader ask.
  free(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  ready = true;
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0, target = 0;
  std::size_t offset = 0;
  bool sending = false;
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    std::uint8_t type = e->response_type & 0x7F;
    if (type == XCB_CLIENT_MESSAGE) {
      std::free(e);
      break;
    }
    if (type == XCB_SELECTION_REQUEST) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
      requestor = r->requestor, property = r->property, target = r->target, offset = 0, sending = true;
      std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
      // Selected before the INCR value is written, or the deletion that asks for the first piece
      // could be missed.
      xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
      std::uint32_t size = static_cast<std::uint32_t>(p.size());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY, n.time = r->time, n.requestor = requestor, n.selection = selection;
      n.target = target, n.property = property;
      xcb_send_event(c, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    } else if (type == XCB_PROPERTY_NOTIFY && sending) {
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (pn->window == requestor && pn->atom == property && pn->state == XCB_PROPERTY_DELETE) {
        // With a payload of 150 KiB and pieces of 64 KiB, n is 64, 64, 22 and then 0 KiB. The
        // empty write ends the transfer, and the reader's deletion of it is ignored, as sending is
        // false by then.
        std::size_t n = std::min(piece, p.size() - offset);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, target, 8, static_cast<std::uint32_t>(n),
                            p.data() + offset);
        offset += n;
        if (n == 0) sending = false;
        xcb_flush(c);
      }
    }
    std::free(e);
  }
  xcb_disconnect(c);
}

}  // namespace

void run_bare_incr(benchmark::State& state, const char* selection, const char* target, const std::string& payload,
                   std::size_t piece) {
  std::atomic<bool> ready{false};
  std::atomic<xcb_window_t> window{0};
  std::thread owner([&] { bare_owner(selection, payload, piece, ready, window); });
  while (!ready) std::this_thread::yield();
  {
    IncrReader reader(selection, target);
    for (auto _ : state) {
      if (reader.read() != payload.size()) {
        state.SkipWithError("short read");
        break;
      }
    }
  }
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE, m.format = 32, m.window = window, m.type = XCB_ATOM_STRING;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c);
    // Any request with a reply would do: the round trip shows that the server has handled the
    // message before this connection closes, as join() below waits for the owner to get it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
  owner.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

}  // namespace bench
