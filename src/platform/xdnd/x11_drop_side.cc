/*
 * Takes XDND drops on registered windows and fetches the dragged data over the data thread's X
 * connection. Sources' client messages reach `on_event`, which hands them to the drop engine; the
 * engine replies, finds handlers, maps points and asks for type lists through the port built in
 * the constructor. `read` and `direct_save` post to the data thread and queue entries in `reads_`,
 * which run one at a time because they share one window and one property. An entry goes from
 * `start_next_read` through SelectionNotify, and chunk by chunk for INCR data, to `finish_read`,
 * which answers it and starts the next.
 */
#include "platform/xdnd/x11_drop_side.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/x11data/atoms.h"
#include "platform/x11data/xcb_reply.h"
#include "platform/xdnd/uri_list.h"

namespace platform::xdnd {

X11DropSide::X11DropSide(x11data::DataThread& thread) : thread_(thread), c_(thread.connection()) {
  std::array<std::uint32_t, kAtomNames.size()> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = thread_.atoms().get(kAtomNames[i]);
  atoms_ = Atoms::from(ids);
  property_ = thread_.atoms().get("MARQUEN_XDND_DATA");
  window_ = xcb_generate_id(c_);
  // Without PropertyChange selected here, the chunks of an INCR transfer would arrive unnoticed
  // and the read would end by its timer.
  std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, thread_.root(), -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  engine_ = std::make_unique<DropEngine>(
      atoms_, DropEngine::Port{
                  [this](std::uint32_t destination, const ClientMessage& m) {
                    xcb_client_message_event_t e{};
                    e.response_type = XCB_CLIENT_MESSAGE;
                    e.format = 32;
                    // The message's own window can differ from `destination`, which is only where
                    // the server delivers it.
                    e.window = m.window;
                    e.type = m.type;
                    for (int i = 0; i < 5; ++i) e.data.data32[i] = m.data[i];
                    xcb_send_event(c_, false, destination, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
                    xcb_flush(c_);
                  },
                  [this](std::uint32_t window) -> DropHandler* {
                    auto it = handlers_.find(window);
                    return it == handlers_.end() ? nullptr : it->second.handler;
                  },
                  [this](std::uint32_t window, RootPoint at) { return client_point(window, at); },
                  [this](std::uint32_t source) { read_type_list(source); }});
  // Events are taken only once `engine_` exists, since `on_event` uses it unchecked.
  thread_.add_handler(this);
  xcb_flush(c_);
}

X11DropSide::~X11DropSide() {
  // Events stop first, so none reaches a half-destroyed object. The timer goes next because its
  // callback holds a bare `this`.
  thread_.remove_handler(this);
  if (read_timer_) thread_.cancel_timer(read_timer_);
  // Reads still queued, the running one included, are answered with an error here; their callers
  // would otherwise get no explanation.
  for (auto& r : reads_) r.done(base::make_unexpected(std::string("the drop ended")));
  for (const auto& [w, t] : handlers_) {
    xcb_delete_property(c_, w, atoms_.proxy);
    xcb_delete_property(c_, w, atoms_.aware);
    xcb_destroy_window(c_, t.proxy);
  }
  xcb_destroy_window(c_, window_);
  xcb_flush(c_);
}

// Calling this again for a known window swaps the handler and keeps the proxy, while the
// properties are written anew.
void X11DropSide::add_window(xcb_window_t window, DropHandler* handler) {
  auto& target = handlers_[window];
  target.handler = handler;
  if (!target.proxy) {
    // An event sent with an empty mask goes to the client that created the destination window.
    // Pointing XdndProxy at a window created here therefore brings the messages to this
    // connection, whichever connection created `window`.
    target.proxy = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, target.proxy, thread_.root(), -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    // A proxy names itself, so sources can tell a stale XdndProxy.
    std::uint32_t version = kProtocolVersion;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, target.proxy, atoms_.aware, XCB_ATOM_ATOM, 32, 1, &version);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, target.proxy, atoms_.proxy, XCB_ATOM_WINDOW, 32, 1,
                        &target.proxy);
  }
  std::uint32_t version = kProtocolVersion;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atoms_.aware, XCB_ATOM_ATOM, 32, 1, &version);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atoms_.proxy, XCB_ATOM_WINDOW, 32, 1, &target.proxy);
  // The window's moves and resizes, its window manager's (ICCCM's synthetic
  // notices of a frame that moved) among them, tell that its area changed.
  std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // Event masks are kept per client: this replaces what this connection had selected on `window`
  // and leaves other connections' selections alone.
  xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
  target.area.reset();
  xcb_flush(c_);
}

void X11DropSide::remove_window(xcb_window_t window) {
  auto it = handlers_.find(window);
  if (it == handlers_.end()) return;
  xcb_delete_property(c_, window, atoms_.proxy);
  xcb_destroy_window(c_, it->second.proxy);
  handlers_.erase(it);
  xcb_flush(c_);
}

std::vector<std::string> X11DropSide::type_names(const std::vector<std::uint32_t>& types) {
  // The cap comes before the lookup, so a long offer cannot cause more than kMaxPerOffer name
  // lookups. Names that are no media type are then dropped, so positions in the result need not
  // match those in `types`.
  std::vector<std::uint32_t> capped(types.begin(),
                                    types.begin() + std::min(types.size(), x11data::Atoms::kMaxPerOffer));
  std::vector<std::string> out;
  for (auto& name : thread_.atoms().names(capped)) {
    if (x11data::is_valid_media_type(name)) out.push_back(std::move(name));
  }
  return out;
}

// Turns a root position into one inside the window, or nothing when it lies outside or the window
// is unknown. The area is cached, so a stream of motions costs no round trips until a configure
// notice, a new XdndEnter or `add_window` clears it.
std::optional<ClientPoint> X11DropSide::client_point(xcb_window_t window, RootPoint at) {
  auto target = handlers_.find(window);
  if (target == handlers_.end()) return std::nullopt;
  auto& area = target->second.area;
  if (!area) {
    // Both requests go out before either answer is awaited: one round trip
    // to the server, which answers for itself.
    auto tc = xcb_translate_coordinates(c_, window, thread_.root(), 0, 0);
    auto gc = xcb_get_geometry(c_, window);
    x11data::XcbReply<xcb_translate_coordinates_reply_t> t{xcb_translate_coordinates_reply(c_, tc, nullptr)};
    x11data::XcbReply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, gc, nullptr)};
    // The area stays unset on failure, so the next call asks the server again.
    if (!t || !g) return std::nullopt;
    area.emplace(RootPoint{t->dst_x, t->dst_y}, std::pair{g->width, g->height});
  }
  const std::int32_t x = std::int32_t{at.x} - area->first.x, y = std::int32_t{at.y} - area->first.y;
  // The right and bottom edges are exclusive. For a window at (100, 50) of 800 by 600, root (150,
  // 70) gives (50, 20), while root (900, 70) gives x = 800 and is outside.
  if (x < 0 || y < 0 || x >= area->second.first || y >= area->second.second) return std::nullopt;
  return ClientPoint{x, y};
}

// The engine gets its answer before its call to the port returns. A failed request or a property
// of another format counts as an empty list, so the engine is answered in every case.
void X11DropSide::read_type_list(xcb_window_t source) {
  auto cookie = xcb_get_property(c_, false, source, atoms_.type_list, XCB_ATOM_ATOM, 0, x11data::Atoms::kMaxPerOffer);
  x11data::XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, cookie, nullptr)};
  std::vector<std::uint32_t> types;
  if (r && r->format == 32) {
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
    // The value length is in bytes and each atom takes four, so 12 bytes are three types.
    types.assign(v, v + xcb_get_property_value_length(r.p) / 4);
  }
  engine_->on_type_list(source, std::move(types));
}

void X11DropSide::read(std::string mime_type, std::uint32_t time, base::ReplySender<DropRead> reply) {
  // The queue keeps `done` as a std::function, which needs a copyable callable; a shared pointer
  // to the sender can be copied along with the lambda.
  auto shared = std::make_shared<base::ReplySender<DropRead>>(std::move(reply));
  thread_.post([weak = weak_from_this(), mime_type = std::move(mime_type), time, shared]() mutable {
    auto self = weak.lock();
    if (!self) return;  // the dropped sender answers the reader
    auto* me = self.get();
    me->reads_.push_back(
        Read{std::move(mime_type), time, [shared](DropRead got) { shared->send(std::move(got)); }});
    // With a read already running, the new entry just waits: `finish_read` starts it in its turn.
    if (!me->reading_) me->start_next_read();
  });
}

namespace {

// A saved file's name as a source proposes it: one path component that a
// folder of ours can hold.
bool plain_file_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  // A slash must be refused because the name is appended to the folder: "../x" would lead out of
  // it.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

void X11DropSide::direct_save(std::uint32_t source, std::string folder, std::uint32_t time,
                              base::ReplySender<base::Result<std::string, std::string>> reply) {
  using Saved = base::Result<std::string, std::string>;
  auto shared = std::make_shared<base::ReplySender<Saved>>(std::move(reply));
  thread_.post([weak = weak_from_this(), source, folder = std::move(folder), time, shared]() mutable {
    auto self = weak.lock();
    if (!self) return;  // the dropped sender answers the caller
    auto* me = self.get();
    // The length counts 4-byte units, so up to 256 bytes are read. A name of 256 bytes arrives
    // whole and fails the 255 limit; a longer one leaves `bytes_after` above zero, so `name` stays
    // empty and is refused as well.
    auto cookie = xcb_get_property(me->c_, false, source, me->atoms_.direct_save, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
    x11data::XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(me->c_, cookie, nullptr)};
    std::string name;
    if (r && r->format == 8 && r->bytes_after == 0) {
      name.assign(static_cast<const char*>(xcb_get_property_value(r.p)), xcb_get_property_value_length(r.p));
    }
    if (!plain_file_name(name)) {
      shared->send(base::make_unexpected(std::string("the drag's source names no file to save")));
      return;
    }
    // The protocol: our destination replaces the name, then the source is
    // asked to save there and answers "S", "F" or "E".
    std::string path = folder + "/" + name;
    std::string uri = file_uri_from_path(path);
    // The destination must be in place before the conversion is requested, since the source looks
    // there for where to save. Requests on one connection are handled in order.
    xcb_change_property(me->c_, XCB_PROP_MODE_REPLACE, source, me->atoms_.direct_save,
                        me->thread_.atoms().get("text/plain"), 8, static_cast<std::uint32_t>(uri.size()), uri.data());
    // Only the single byte "S" counts as success; an empty or longer answer is a failure. The
    // caller gets the path, not the URI.
    auto done = [shared, path](DropRead answer) {
      if (!answer) {
        shared->send(base::make_unexpected(std::move(answer.error())));
      } else if (answer->size() == 1 && (*answer)[0] == 'S') {
        shared->send(path);
      } else {
        shared->send(base::make_unexpected(std::string("the drag's source did not save the file")));
      }
    };
    // The save waits in the same queue as data reads and under the same time limit. The preset
    // target atom spares it the media type lookup, so the string here is never turned into an
    // atom.
    me->reads_.push_back(Read{"XdndDirectSave0", time, std::move(done), me->atoms_.direct_save});
    if (!me->reading_) me->start_next_read();
  });
}

void X11DropSide::start_next_read() {
  if (reads_.empty()) return;
  if (reads_.front().target) {
    reading_ = true;
    xcb_convert_selection(c_, window_, atoms_.selection, reads_.front().target, property_, reads_.front().time);
    xcb_flush(c_);
    arm_read_timer();
    return;
  }
  auto atom = thread_.atoms().media_type(reads_.front().mime_type);
  if (!atom) {
    reading_ = true;
    // This answers the entry and moves on, so a type without an atom does not hold up the reads
    // behind it.
    finish_read(base::make_unexpected(std::string("the media type cannot be asked for")));
    return;
  }
  reading_ = true;
  xcb_convert_selection(c_, window_, atoms_.selection, *atom, property_, reads_.front().time);
  xcb_flush(c_);
  arm_read_timer();
}

void X11DropSide::arm_read_timer() {
  // The source is another program: it answers when it does, or never. Each
  // chunk of a transfer in chunks restarts the wait.
  if (read_timer_) thread_.cancel_timer(read_timer_);
  read_timer_ = thread_.run_after(kDropReadLimit, [this] {
    // The timer has fired, so its id is cleared before `finish_read` could cancel it.
    read_timer_ = 0;
    finish_read(base::make_unexpected(std::string("the drag's source did not answer")));
  });
}

void X11DropSide::take_chunk() {
  // Reading with delete set also tells the source to write its next chunk. The server deletes the
  // property only when the whole value was returned.
  auto cookie = xcb_get_property(c_, true, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxDropReadBytes / 4 + 1);
  x11data::XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, cookie, nullptr)};
  if (!r) {
    finish_read(base::make_unexpected(std::string("the dragged data cannot be read")));
    return;
  }
  auto n = static_cast<std::size_t>(xcb_get_property_value_length(r.p));
  // An empty chunk ends an INCR transfer, so what has been gathered is the complete data.
  if (n == 0) {
    finish_read(std::move(chunks_));
    return;
  }
  // The limit holds for the whole transfer, not for one chunk: were it 100 bytes, 60 held plus 40
  // more would pass and 60 plus 41 would not.
  if (r->bytes_after > 0 || chunks_.size() + n > kMaxDropReadBytes) {
    finish_read(base::make_unexpected(std::string("the dragged data is too large")));
    return;
  }
  auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r.p));
  chunks_.insert(chunks_.end(), v, v + n);
  arm_read_timer();
}

// Ends the front read with data or an error; successes, refusals and timeouts all come through
// here. `result` is taken by value, so clearing `chunks_` does not touch data moved out of it.
void X11DropSide::finish_read(DropRead result) {
  if (read_timer_) thread_.cancel_timer(std::exchange(read_timer_, 0));
  // A transfer given up midway can leave a chunk in the property, and the next read uses the same
  // property.
  if (std::exchange(incr_, false)) xcb_delete_property(c_, window_, property_);
  chunks_.clear();
  std::function<void(DropRead)> done;
  if (!reads_.empty()) {
    done = std::move(reads_.front().done);
    reads_.pop_front();
  }
  reading_ = false;
  // The answer may queue another read: the queue is settled first.
  if (done) done(std::move(result));
  // If the answer has already set a read going, a second conversion into the same property must
  // not start.
  if (!reading_) start_next_read();
}

void X11DropSide::on_event(const xcb_generic_event_t& event) {
  // The top bit marks events sent by another client through SendEvent, as XDND messages and
  // SelectionNotify are, so it is masked off before comparing.
  auto type = event.response_type & 0x7F;
  if (type == XCB_CLIENT_MESSAGE) {
    const auto& e = reinterpret_cast<const xcb_client_message_event_t&>(event);
    // `e.window` names the registered window even when the message was delivered to its proxy, so
    // it serves as the key to `handlers_`.
    if (e.format != 32 || !handlers_.count(e.window)) return;
    ClientMessage m{e.window, e.type, {}};
    for (int i = 0; i < 5; ++i) m.data[i] = e.data.data32[i];
    // Each entering drag measures the window afresh at its first point.
    if (m.type == atoms_.enter) handlers_[e.window].area.reset();
    if (m.type == atoms_.enter && m.data[0] != XCB_NONE) {
      // A source that dies mid-drag sends no leave: its end is one.
      std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c_, m.data[0], XCB_CW_EVENT_MASK, &mask);
      xcb_flush(c_);
    }
    engine_->on_message(m);
    return;
  }
  if (type == XCB_CONFIGURE_NOTIFY) {
    const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
    if (auto it = handlers_.find(e.window); it != handlers_.end()) it->second.area.reset();
    return;
  }
  if (type == XCB_DESTROY_NOTIFY) {
    const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
    // Any destroyed window we hear of is passed on; whether it was the drag's source is left to
    // the engine.
    engine_->source_gone(e.window);
    return;
  }
  if (type == XCB_SELECTION_NOTIFY) {
    const auto& e = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
    // An answer that comes when no read is running, such as one after the timeout with an empty
    // queue, is ignored.
    if (e.requestor != window_ || e.selection != atoms_.selection || !reading_) return;
    if (e.property == XCB_NONE) {
      finish_read(base::make_unexpected(std::string("the drag's source refused the format")));
      return;
    }
    // One unit more than the limit is requested so that excess shows. Were the limit 100, 26 units
    // would fetch 104 bytes: a value of 103 arrives whole and is caught by its length, a longer
    // one by `bytes_after`.
    auto cookie = xcb_get_property(c_, true, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                   kMaxDropReadBytes / 4 + 1);
    x11data::XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(c_, cookie, nullptr)};
    if (!r) {
      finish_read(base::make_unexpected(std::string("the dragged data cannot be read")));
    } else if (r->type == thread_.atoms().get("INCR")) {
      // The read above deleted the property, which asks for the first
      // chunk; each chunk arrives as a new value of it, and an empty one
      // ends the data. Deleting it again here could delete the first chunk.
      incr_ = true;
      chunks_.clear();
      xcb_flush(c_);
      arm_read_timer();
    } else if (r->bytes_after > 0 || static_cast<std::size_t>(xcb_get_property_value_length(r.p)) > kMaxDropReadBytes) {
      finish_read(base::make_unexpected(std::string("the dragged data is too large")));
    } else {
      auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r.p));
      finish_read(std::vector<std::uint8_t>(v, v + xcb_get_property_value_length(r.p)));
    }
    return;
  }
  if (type == XCB_PROPERTY_NOTIFY) {
    // Only a new chunk is ours: our deletion of the last one is what a
    // source serving us (our own drag side among them) waits for.
    const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    // The source's write of the INCR announcement is notified before SelectionNotify, while
    // `incr_` is still false, so it is not taken for a chunk. Reacting to a deletion would read an
    // absent property as empty and end the data early.
    if (e.window == window_ && incr_ && e.atom == property_ && e.state == XCB_PROPERTY_NEW_VALUE) take_chunk();
  }
}

}  // namespace platform::xdnd
