#include "platform/xdnd/x11_drag_side.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/x11data/xcb_reply.h"

namespace platform::xdnd {
namespace {

constexpr std::uint32_t kEscapeKeysym = 0xff1b;
constexpr int kMaxTreeDepth = 8;

}  // namespace

X11DragSide::X11DragSide(x11data::DataThread& thread) : thread_(thread), c_(thread.connection()) {
  std::array<std::uint32_t, kAtomNames.size()> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = thread_.atoms().get(kAtomNames[i]);
  atoms_ = Atoms::from(ids);
  window_ = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, thread_.root(), -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  // The keycode of Escape, for the grabbed keyboard.
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto cookie = xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1);
  x11data::XcbReply<xcb_get_keyboard_mapping_reply_t> map{xcb_get_keyboard_mapping_reply(c_, cookie, nullptr)};
  if (map) {
    auto* syms = xcb_get_keyboard_mapping_keysyms(map.p);
    int n = xcb_get_keyboard_mapping_keysyms_length(map.p);
    for (int i = 0; i < n && map->keysyms_per_keycode; ++i) {
      if (syms[i] == kEscapeKeysym) {
        escape_ = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
        break;
      }
    }
  }
  thread_.add_handler(this);
  xcb_flush(c_);
}

X11DragSide::~X11DragSide() {
  thread_.remove_handler(this);
  if (timeout_) thread_.cancel_timer(timeout_);
  end_grab();
  xcb_destroy_window(c_, window_);
  xcb_flush(c_);
}

void X11DragSide::start(std::vector<std::string> mime_types, std::optional<std::string> direct_save_name,
                        DragListener& listener, std::shared_ptr<DragData> data, std::function<void(bool)> started) {
  types_.clear();
  for (const auto& t : mime_types) {
    if (types_.size() == x11data::Atoms::kMaxPerOffer) break;
    if (auto a = thread_.atoms().media_type(t)) types_.push_back(*a);
  }
  xcb_delete_property(c_, window_, atoms_.direct_save);
  if (direct_save_name) {
    types_.push_back(atoms_.direct_save);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_.direct_save, thread_.atoms().get("text/plain"), 8,
                        static_cast<std::uint32_t>(direct_save_name->size()), direct_save_name->data());
  }
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atoms_.type_list, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(types_.size()), types_.data());
  listener_ = &listener;
  data_ = std::move(data);
  engine_ = std::make_unique<DragEngine>(
      atoms_, window_, types_,
      [this](std::uint32_t destination, const ClientMessage& m) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = m.window;
        e.type = m.type;
        for (int i = 0; i < 5; ++i) e.data.data32[i] = m.data[i];
        xcb_send_event(c_, false, destination, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
        xcb_flush(c_);
      },
      listener);
  xcb_set_selection_owner(c_, window_, atoms_.selection, XCB_CURRENT_TIME);
  try_grab(x11data::DataThread::Clock::now() + kGrabHandOffLimit, std::move(started));
}

void X11DragSide::try_grab(x11data::DataThread::Clock::time_point until, std::function<void(bool)> started) {
  // Our window is never mapped and a grab needs a viewable window: the
  // root's grab sends every pointer event to this connection all the same.
  auto pc = xcb_grab_pointer(c_, false, thread_.root(),
                             XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  x11data::XcbReply<xcb_grab_pointer_reply_t> p{xcb_grab_pointer_reply(c_, pc, nullptr)};
  if (!p || p->status != XCB_GRAB_STATUS_SUCCESS) {
    // SDL's release of its implicit grab travels on its own connection and
    // may reach the server after our request.
    if (x11data::DataThread::Clock::now() < until) {
      thread_.run_after(std::chrono::milliseconds(5),
                        [this, until, started = std::move(started)]() mutable { try_grab(until, std::move(started)); });
      return;
    }
    engine_->escape();
    started(false);
    return;
  }
  grabbed_ = true;
  auto kc = xcb_grab_keyboard(c_, false, thread_.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  std::free(xcb_grab_keyboard_reply(c_, kc, nullptr));
  xcb_flush(c_);
  started(true);
}

void X11DragSide::end_grab() {
  if (!std::exchange(grabbed_, false)) return;
  xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
  xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
  xcb_flush(c_);
}

void X11DragSide::settle_own_drop(bool accepted) {
  if (engine_) engine_->settle_own_drop(accepted);
}

std::optional<DragTarget> X11DragSide::target_at(RootPoint at) {
  // Down the tree from the root to the first window that takes XDND or is
  // a managed client (WM_STATE); our session windows count as our own.
  xcb_window_t wm_state = thread_.atoms().get("WM_STATE");
  xcb_window_t parent = thread_.root();
  std::optional<DragTarget> found;
  for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
    auto tc = xcb_translate_coordinates(c_, thread_.root(), parent, at.x, at.y);
    x11data::XcbReply<xcb_translate_coordinates_reply_t> t{xcb_translate_coordinates_reply(c_, tc, nullptr)};
    if (!t || t->child == XCB_NONE) break;
    xcb_window_t w = t->child;
    if (own_.count(w)) return DragTarget{w, w, kProtocolVersion, true};
    auto ac = xcb_get_property(c_, false, w, atoms_.aware, XCB_ATOM_ATOM, 0, 1);
    auto pc = xcb_get_property(c_, false, w, atoms_.proxy, XCB_ATOM_WINDOW, 0, 1);
    auto sc = xcb_get_property(c_, false, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    x11data::XcbReply<xcb_get_property_reply_t> aware{xcb_get_property_reply(c_, ac, nullptr)};
    x11data::XcbReply<xcb_get_property_reply_t> proxy{xcb_get_property_reply(c_, pc, nullptr)};
    x11data::XcbReply<xcb_get_property_reply_t> state{xcb_get_property_reply(c_, sc, nullptr)};
    found = DragTarget{w, w, 0, false};
    if (aware && aware->format == 32 && xcb_get_property_value_length(aware.p) == 4) {
      found->version = *static_cast<const std::uint32_t*>(xcb_get_property_value(aware.p));
    }
    if (proxy && proxy->format == 32 && xcb_get_property_value_length(proxy.p) == 4) {
      // A proxy counts only when it names itself (else it is stale).
      xcb_window_t p = *static_cast<const xcb_window_t*>(xcb_get_property_value(proxy.p));
      auto qc = xcb_get_property(c_, false, p, atoms_.proxy, XCB_ATOM_WINDOW, 0, 1);
      x11data::XcbReply<xcb_get_property_reply_t> q{xcb_get_property_reply(c_, qc, nullptr)};
      if (q && q->format == 32 && xcb_get_property_value_length(q.p) == 4 &&
          *static_cast<const xcb_window_t*>(xcb_get_property_value(q.p)) == p) {
        found->deliver_to = p;
      }
    }
    if (found->version > 0 || (state && state->type != XCB_NONE)) return found;
    parent = w;
  }
  // Nothing but the root (the desktop) is under the pointer.
  if (!found) found = DragTarget{thread_.root(), thread_.root(), 0, false};
  return found;
}

void X11DragSide::arm_timeout() {
  if (timeout_) return;
  timeout_ = thread_.run_after(kDragAnswerLimit, [this] {
    timeout_ = 0;
    if (engine_) engine_->timeout();
  });
}

void X11DragSide::serve(const xcb_selection_request_event_t& r) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r.time;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.property = XCB_NONE;
  auto names = thread_.atoms().names(std::span(&r.target, 1));
  bool offered = std::find(types_.begin(), types_.end(), r.target) != types_.end();
  auto reply = [this, n, r](std::optional<std::vector<std::uint8_t>> bytes) mutable {
    if (bytes && bytes->size() <= thread_.max_property_bytes()) {
      xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                          static_cast<std::uint32_t>(bytes->size()), bytes->data());
      n.property = property;
    }
    xcb_send_event(c_, false, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  };
  if (!offered || !data_ || names.empty() || names[0].empty()) {
    reply(std::nullopt);
    return;
  }
  if (r.target == atoms_.direct_save) {
    serve_direct_save(r);
    return;
  }
  data_->fetch(names[0], [this, reply = std::move(reply)](std::optional<std::vector<std::uint8_t>> bytes) mutable {
    auto shared = std::make_shared<std::optional<std::vector<std::uint8_t>>>(std::move(bytes));
    // Answered on the data thread, unless the drag side went meanwhile.
    thread_.post([weak = weak_from_this(), reply, shared]() mutable {
      if (weak.lock()) reply(std::move(*shared));
    });
  });
}

void X11DragSide::serve_direct_save(const xcb_selection_request_event_t& r) {
  // The target wrote where it wants the file into our XdndDirectSave0.
  auto cookie = xcb_get_property(c_, false, window_, atoms_.direct_save, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
  x11data::XcbReply<xcb_get_property_reply_t> p{xcb_get_property_reply(c_, cookie, nullptr)};
  std::string uri;
  if (p && p->format == 8) {
    uri.assign(static_cast<const char*>(xcb_get_property_value(p.p)), xcb_get_property_value_length(p.p));
  }
  auto answer = [this, r](const char* code) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = r.property == XCB_NONE ? r.target : r.property;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, n.property, XCB_ATOM_STRING, 8, 1, code);
    xcb_send_event(c_, false, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_);
  };
  if (uri.empty()) {
    answer("E");
    return;
  }
  data_->direct_save(uri, [this, answer](bool saved) {
    thread_.post([weak = weak_from_this(), answer, saved] {
      if (weak.lock()) answer(saved ? "S" : "E");
    });
  });
}

bool X11DragSide::on_event(const xcb_generic_event_t& event) {
  auto type = event.response_type & 0x7F;
  switch (type) {
    case XCB_MOTION_NOTIFY: {
      if (!grabbed_ || !engine_) return false;
      const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
      RootPoint at{e.root_x, e.root_y};
      engine_->motion(target_at(at), at, e.time);
      return true;
    }
    case XCB_BUTTON_RELEASE: {
      if (!grabbed_ || !engine_) return false;
      const auto& e = reinterpret_cast<const xcb_button_release_event_t&>(event);
      if (e.detail != 1) return true;
      end_grab();
      engine_->release(e.time);
      if (engine_->running()) arm_timeout();
      return true;
    }
    case XCB_KEY_PRESS: {
      if (!grabbed_ || !engine_) return false;
      const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(event);
      if (e.detail == escape_) {
        end_grab();
        engine_->escape();
      }
      return true;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
      if (e.window != window_ || !engine_ || e.format != 32) return false;
      ClientMessage m{e.window, e.type, {}};
      for (int i = 0; i < 5; ++i) m.data[i] = e.data.data32[i];
      engine_->on_message(m);
      if (!engine_->running() && timeout_) thread_.cancel_timer(std::exchange(timeout_, 0));
      return true;
    }
    case XCB_SELECTION_REQUEST: {
      const auto& e = reinterpret_cast<const xcb_selection_request_event_t&>(event);
      if (e.owner != window_ || e.selection != atoms_.selection) return false;
      serve(e);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace platform::xdnd
