#include "platform/xdnd/x11_drag_side.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include <xcb/shape.h>
#include <xcb/xfixes.h>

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
  // Its property changes tell the server's time (a released drag's).
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, thread_.root(), -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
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
  step_ = std::max(kPieceBytes, thread_.max_property_bytes() / kPieceBytes * kPieceBytes);
  targets_atom_ = thread_.atoms().get("TARGETS");
  incr_ = thread_.atoms().get("INCR");
  utf8_ = thread_.atoms().get("UTF8_STRING");
  time_atom_ = thread_.atoms().get("_NORLA_DRAG_TIME");
  thread_.add_handler(this);
  xcb_flush(c_);
}

X11DragSide::~X11DragSide() {
  thread_.remove_handler(this);
  if (timeout_) thread_.cancel_timer(timeout_);
  while (!transfers_.empty()) end_transfer(transfers_.begin());
  end_grab();
  xcb_destroy_window(c_, window_);
  xcb_flush(c_);
}

bool X11DragSide::start(std::vector<std::string> targets, std::optional<std::string> direct_save_name,
                        std::uint32_t press_time, DragListener& listener, std::shared_ptr<DragData> data,
                        std::function<void(GrabOutcome)> started, std::optional<RootPoint> released_at) {
  types_.clear();
  for (const auto& t : targets) {
    if (types_.size() == x11data::Atoms::kMaxPerOffer) break;
    auto a = t == "UTF8_STRING" ? std::optional(utf8_) : thread_.atoms().media_type(t);
    if (a && std::find(types_.begin(), types_.end(), *a) == types_.end()) types_.push_back(*a);
  }
  // A drag that offers nothing a target can ask for is never shown.
  if (types_.empty() && !direct_save_name) return false;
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
  press_time_ = press_time;
  owns_selection_ = false;
  image_ = XCB_NONE;
  released_.reset();
  if (press_time_ != 0) own_selection(press_time_);
  if (released_at) {
    // Let go already: nothing to grab.
    drop_released(*released_at, std::move(started));
  } else {
    try_grab(x11data::DataThread::Clock::now() + kGrabHandOffLimit, std::move(started));
  }
  return true;
}

void X11DragSide::drop_released(RootPoint at, std::function<void(GrabOutcome)> started) {
  released_ = Released{at, std::move(started)};
  // A change of no bytes: its PropertyNotify carries the server's time, as
  // the selection's ownership and the drop need one.
  xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, time_atom_, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c_);
}

void X11DragSide::on_server_time(std::uint32_t time) {
  if (!released_) return;
  Released r = std::move(*released_);
  released_.reset();
  if (!engine_ || !engine_->running()) return;
  own_selection(time);
  r.started(GrabOutcome::released);
  if (!engine_ || !engine_->running()) return;
  // The target under the point hears a drag that enters, moves there and is
  // released: it answers the position, and the engine drops on an answer
  // that takes the drag.
  engine_->motion(target_at(r.at), r.at, time);
  engine_->release(time);
  if (engine_->running()) arm_timeout();
}

void X11DragSide::own_selection(std::uint32_t time) {
  if (std::exchange(owns_selection_, true)) return;
  // A server time, never CurrentTime: a late request of an earlier owner
  // must not take the selection back.
  xcb_set_selection_owner(c_, window_, atoms_.selection, time);
}

void X11DragSide::set_image(xcb_window_t window, std::int32_t offset) {
  image_ = window;
  image_offset_ = offset;
  image_at_.reset();
  if (window == XCB_NONE) return;
  // An empty input region: the pointer's target is what lies under it.
  xcb_xfixes_region_t empty = xcb_generate_id(c_);
  xcb_xfixes_create_region(c_, empty, 0, nullptr);
  xcb_xfixes_set_window_shape_region(c_, window, XCB_SHAPE_SK_INPUT, 0, 0, empty);
  xcb_xfixes_destroy_region(c_, empty);
  xcb_flush(c_);
}

void X11DragSide::follow_image(RootPoint at) {
  if (image_ == XCB_NONE) return;
  auto place = [&](std::int32_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{v} + image_offset_, INT16_MIN, INT16_MAX));
  };
  std::pair<std::int32_t, std::int32_t> to{place(at.x), place(at.y)};
  if (image_at_ == to) return;
  image_at_ = to;
  std::uint32_t values[] = {static_cast<std::uint32_t>(to.first), static_cast<std::uint32_t>(to.second)};
  xcb_configure_window(c_, image_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
}

void X11DragSide::abort() {
  if (!engine_ || !engine_->running()) return;
  released_.reset();
  end_grab();
  engine_->abort();
  if (timeout_) thread_.cancel_timer(std::exchange(timeout_, 0));
}

void X11DragSide::try_grab(x11data::DataThread::Clock::time_point until, std::function<void(GrabOutcome)> started) {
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
    engine_.reset();
    data_.reset();
    started(GrabOutcome::not_taken);
    return;
  }
  grabbed_ = true;
  // A button let go before the grab sends us no release: the server's
  // state of the button tells, and the drag drops where the pointer is.
  const auto now = pointer();
  if (!now || !now->button_down) {
    end_grab();
    if (!now) {
      engine_.reset();
      data_.reset();
      return started(GrabOutcome::not_taken);
    }
    return drop_released(now->at, std::move(started));
  }
  auto kc = xcb_grab_keyboard(c_, false, thread_.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  std::free(xcb_grab_keyboard_reply(c_, kc, nullptr));
  xcb_flush(c_);
  started(GrabOutcome::taken);
  // A pointer that holds still after the grab sends no motion: the window
  // under it is the drag's first target all the same, or a release there
  // would find none.
  if (engine_ && engine_->running() && grabbed_) {
    follow_image(now->at);
    engine_->motion(target_at(now->at), now->at, press_time_);
  }
}

std::optional<X11DragSide::Pointer> X11DragSide::pointer() {
  x11data::XcbReply<xcb_query_pointer_reply_t> q{
      xcb_query_pointer_reply(c_, xcb_query_pointer(c_, thread_.root()), nullptr)};
  if (!q) return std::nullopt;
  return Pointer{(q->mask & XCB_BUTTON_MASK_1) != 0, RootPoint{q->root_x, q->root_y}};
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

void X11DragSide::notify(const Transfer& t, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = t.time;
  n.requestor = t.requestor;
  n.selection = atoms_.selection;
  n.target = t.target;
  n.property = property;
  xcb_send_event(c_, false, t.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(c_);
}

void X11DragSide::serve(const xcb_selection_request_event_t& r) {
  Transfer t;
  t.requestor = r.requestor;
  t.property = r.property == XCB_NONE ? r.target : r.property;
  t.target = r.target;
  t.time = r.time;
  if (r.target == targets_atom_) {
    std::vector<xcb_atom_t> list = {targets_atom_};
    list.insert(list.end(), types_.begin(), types_.end());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    return notify(t, t.property);
  }
  auto names = thread_.atoms().names(std::span(&r.target, 1));
  bool offered = std::find(types_.begin(), types_.end(), r.target) != types_.end();
  bool busy = std::any_of(transfers_.begin(), transfers_.end(), [&](const auto& e) {
    return e.second.requestor == t.requestor && e.second.property == t.property;
  });
  // A direct save writes the drag's files: it counts against the limit like
  // any transfer, so a local program cannot start saves without end.
  if (!offered || !data_ || names.empty() || names[0].empty() || busy ||
      transfers_.size() + direct_saves_ >= kMaxTransfers) {
    return notify(t, XCB_NONE);
  }
  if (r.target == atoms_.direct_save) {
    serve_direct_save(r);
    return;
  }
  std::uint64_t id = next_transfer_++;
  auto& held = transfers_.emplace(id, std::move(t)).first->second;
  restart_timer(id, held);
  data_->fetch(names[0], [thread = &thread_, weak = weak_from_this(), id](std::shared_ptr<DragBytes> bytes) {
    // Answered on the data thread, unless the drag side went meanwhile.
    thread->post([weak, id, bytes = std::move(bytes)]() mutable {
      if (auto self = weak.lock()) self->on_bytes(id, std::move(bytes));
    });
  });
}

void X11DragSide::on_bytes(std::uint64_t id, std::shared_ptr<DragBytes> bytes) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  if (!bytes) {
    notify(t, XCB_NONE);
    return end_transfer(it);
  }
  t.bytes = std::move(bytes);
  t.length = t.bytes->length();
  if (t.length == 0) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.target, 8, 0, nullptr);
    notify(t, t.property);
    return end_transfer(it);
  }
  if (t.length > thread_.max_property_bytes()) {
    // Incrementally: each deletion of the property asks for the next piece.
    t.incr = true;
    // Added to what this connection selects on the window already (it may
    // be one of ours), and put back at the end.
    auto other = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& e) {
      return e.first != id && e.second.incr && e.second.requestor == t.requestor;
    });
    if (other != transfers_.end()) {
      t.events_before = other->second.events_before;
    } else {
      x11data::XcbReply<xcb_get_window_attributes_reply_t> attributes{
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, t.requestor), nullptr)};
      t.events_before = attributes ? attributes->your_event_mask : XCB_EVENT_MASK_NO_EVENT;
    }
    std::uint32_t events = t.events_before | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, t.requestor, XCB_CW_EVENT_MASK, &events);
    auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(t.length, 0xFFFFFFFFu));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, incr_, 32, 1, &size);
    t.notified = true;
    notify(t, t.property);
  }
  restart_timer(id, t);
  read_next(id, t);
}

void X11DragSide::read_next(std::uint64_t id, Transfer& t) {
  auto it = transfers_.find(id);
  // Two INCR steps read ahead at most, and one piece being read.
  while (!t.reading && t.ready_bytes < 2 * (t.incr ? step_ : kPieceBytes) && t.next_read < t.length) {
    t.reading = true;
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, t.length - t.next_read));
    // A piece that comes back before `read` returns is taken here, without
    // a turn through the job queue.
    auto at_once = std::make_shared<std::optional<DragBytes::Piece>>();
    auto calling = std::make_shared<std::atomic<bool>>(true);
    t.bytes->read(t.next_read, n, [thread = &thread_, weak = weak_from_this(), id, at_once, calling](DragBytes::Piece piece) {
      if (calling->load() && thread->on_data_thread()) {
        *at_once = std::move(piece);
        return;
      }
      thread->post([weak, id, piece = std::move(piece)]() mutable {
        if (auto self = weak.lock()) self->on_piece(id, std::move(piece));
      });
    });
    calling->store(false);
    if (!*at_once) return;
    if (!take_piece(it, std::move(**at_once))) return;
    if (!t.incr || t.wanted) return pump(it);
  }
}

void X11DragSide::on_piece(std::uint64_t id, DragBytes::Piece piece) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  if (take_piece(it, std::move(piece))) pump(it);
}

bool X11DragSide::take_piece(Transfers::iterator it, DragBytes::Piece piece) {
  Transfer& t = it->second;
  t.reading = false;
  if (!piece || piece->empty() || piece->size() > t.length - t.next_read) {
    // The data went (or ended early): a reader still waiting for the answer
    // is refused; one in the middle of INCR gets no more pieces.
    if (!t.notified) notify(t, XCB_NONE);
    end_transfer(it);
    return false;
  }
  t.next_read += piece->size();
  t.ready_bytes += piece->size();
  t.ready.push_back(std::move(*piece));
  return true;
}

void X11DragSide::pump(Transfers::iterator it) {
  std::uint64_t id = it->first;
  Transfer& t = it->second;
  if (!t.incr) {
    // One property, appended to piece by piece, then the answer.
    if (t.ready.empty()) return;
    for (; !t.ready.empty(); t.ready.pop_front()) {
      auto& next = t.ready.front();
      xcb_change_property(c_, t.written == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, t.requestor,
                          t.property, t.target, 8, static_cast<std::uint32_t>(next.size()), next.data());
      t.written += next.size();
      t.ready_bytes -= next.size();
    }
    if (t.written == t.length) {
      t.notified = true;
      notify(t, t.property);
      return end_transfer(it);
    }
    restart_timer(id, t);
    return read_next(id, t);
  }
  if (t.wanted && t.written == t.length) {
    // The zero-length piece ends the transfer.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.target, 8, 0, nullptr);
    xcb_flush(c_);
    return end_transfer(it);
  }
  // Each step carries as much as one request does: every step costs the
  // reader a round trip.
  if (t.wanted && !t.ready.empty() && (t.ready_bytes >= step_ || t.next_read == t.length)) {
    t.wanted = false;
    std::vector<std::uint8_t> step = std::move(t.ready.front());
    t.ready.pop_front();
    while (!t.ready.empty() && step.size() + t.ready.front().size() <= step_) {
      step.insert(step.end(), t.ready.front().begin(), t.ready.front().end());
      t.ready.pop_front();
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.target, 8,
                        static_cast<std::uint32_t>(step.size()), step.data());
    xcb_flush(c_);
    t.written += step.size();
    t.ready_bytes -= step.size();
    restart_timer(id, t);
  }
  // The next piece is read while the reader takes this one.
  read_next(id, t);
}

void X11DragSide::on_requestor_deleted(xcb_window_t window, xcb_atom_t property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& e) {
    return e.second.incr && e.second.requestor == window && e.second.property == property;
  });
  if (it == transfers_.end()) return;
  it->second.wanted = true;
  pump(it);
}

void X11DragSide::restart_timer(std::uint64_t id, Transfer& t) {
  if (t.timer) thread_.cancel_timer(t.timer);
  t.timer = thread_.run_after(kTransferStepLimit, [this, id] {
    if (auto it = transfers_.find(id); it != transfers_.end()) it->second.timer = 0;
    give_up(id);
  });
}

void X11DragSide::give_up(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  if (!it->second.notified) notify(it->second, XCB_NONE);
  end_transfer(it);
}

void X11DragSide::end_transfer(Transfers::iterator it) {
  xcb_window_t requestor = it->second.requestor;
  bool incr = it->second.incr;
  std::uint32_t events = it->second.events_before;
  if (it->second.timer) thread_.cancel_timer(it->second.timer);
  transfers_.erase(it);
  if (incr && std::none_of(transfers_.begin(), transfers_.end(),
                           [&](const auto& e) { return e.second.requestor == requestor && e.second.incr; })) {
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &events);
  }
  xcb_flush(c_);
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
  ++direct_saves_;
  data_->direct_save(uri, [thread = &thread_, weak = weak_from_this(), answer](bool saved) {
    thread->post([weak, answer, saved] {
      auto self = weak.lock();
      if (!self) return;
      --self->direct_saves_;
      answer(saved ? "S" : "E");
    });
  });
}

void X11DragSide::on_event(const xcb_generic_event_t& event) {
  auto type = event.response_type & 0x7F;
  switch (type) {
    case XCB_MOTION_NOTIFY: {
      if (!grabbed_ || !engine_) return;
      const auto& e = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
      RootPoint at{e.root_x, e.root_y};
      own_selection(e.time);
      follow_image(at);
      engine_->motion(target_at(at), at, e.time);
      return;
    }
    case XCB_BUTTON_RELEASE: {
      if (!grabbed_ || !engine_) return;
      const auto& e = reinterpret_cast<const xcb_button_release_event_t&>(event);
      if (e.detail != 1) return;
      end_grab();
      own_selection(e.time);
      engine_->release(e.time);
      if (engine_->running()) arm_timeout();
      return;
    }
    case XCB_KEY_PRESS: {
      if (!grabbed_ || !engine_) return;
      const auto& e = reinterpret_cast<const xcb_key_press_event_t&>(event);
      if (e.detail == escape_) {
        end_grab();
        engine_->escape();
      }
      return;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
      if (e.window != window_ || !engine_ || e.format != 32) return;
      ClientMessage m{e.window, e.type, {}};
      for (int i = 0; i < 5; ++i) m.data[i] = e.data.data32[i];
      engine_->on_message(m);
      if (!engine_->running() && timeout_) thread_.cancel_timer(std::exchange(timeout_, 0));
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (p.window == window_ && p.atom == time_atom_) return on_server_time(p.time);
      if (p.state == XCB_PROPERTY_DELETE) on_requestor_deleted(p.window, p.atom);
      return;
    }
    case XCB_SELECTION_REQUEST: {
      const auto& e = reinterpret_cast<const xcb_selection_request_event_t&>(event);
      if (e.owner != window_ || e.selection != atoms_.selection) return;
      serve(e);
      return;
    }
    default:
      return;
  }
}

}  // namespace platform::xdnd
