/*
 * Follows at most one incoming drag, kept in `drag_` from its enter until a leave, a drop, the
 * loss of the source or another enter. An enter whose types do not fit in the message waits for
 * `on_type_list`; until then positions are refused and the last is kept for replay. The window's
 * handler is looked up anew for each step through `handler`, so it may vanish in mid-drag.
 * Messages from a source other than the current one are ignored without an answer.
 */
#include "platform/xdnd/drop_engine.h"

#include <algorithm>
#include <utility>

namespace platform::xdnd {

Atoms Atoms::from(const std::array<std::uint32_t, kAtomNames.size()>& ids) {
  Atoms a;
  // Ids are paired with fields by index, so this list must follow the order of `kAtomNames`. The
  // assertion catches a different count, not a different order.
  std::uint32_t* fields[] = {&a.aware,    &a.proxy,       &a.enter,       &a.position,     &a.status,
                             &a.leave,    &a.drop,        &a.finished,    &a.selection,    &a.type_list,
                             &a.action_copy, &a.direct_save, &a.uri_list, &a.gnome_copied_files};
  static_assert(std::size(fields) == kAtomNames.size());
  for (std::size_t i = 0; i < ids.size(); ++i) *fields[i] = ids[i];
  return a;
}

DropEngine::DropEngine(Atoms atoms, Port port) : atoms_(atoms), port_(std::move(port)) {}

bool DropEngine::on_message(const ClientMessage& m) {
  if (m.type == atoms_.enter) {
    on_enter(m);
  } else if (m.type == atoms_.position) {
    on_position(m);
  } else if (m.type == atoms_.leave) {
    on_leave(m);
  } else if (m.type == atoms_.drop) {
    on_drop(m);
  } else {
    return false;
  }
  return true;
}

DropHandler* DropEngine::handler() {
  // Being orphaned is permanent for the drag: a handler registered later for the same window never
  // saw its enter, so it is not given the rest.
  if (!drag_ || drag_->orphaned) return nullptr;
  // The window's handler goes when the window does, possibly under a
  // hovering drag; the source is answered "none" until it leaves or drops.
  auto* h = port_.handler_for(drag_->window);
  if (!h) drag_->orphaned = true;
  return h;
}

void DropEngine::on_enter(const ClientMessage& m) {
  // A new enter replaces whatever drag was running: its source moved on.
  if (drag_) end_drag();
  // Cleared even if the new enter is rejected below; the positions that follow it then find no
  // drag and get no status.
  drag_.reset();
  std::uint32_t version = m.data[1] >> 24;
  if (version < kOldestVersion || m.data[0] == kNone || !port_.handler_for(m.window)) return;
  Drag d;
  d.source = m.data[0];
  d.window = m.window;
  d.version = std::min(version, kProtocolVersion);
  if (m.data[1] & 1) {
    // Stored before the request, because `on_type_list` discards a list when no drag is waiting
    // for it, and that call could come before `read_type_list` returns.
    drag_ = std::move(d);
    port_.read_type_list(drag_->source);
    return;
  }
  for (int i = 2; i < 5; ++i) {
    if (m.data[i] != kNone) d.types.push_back(m.data[i]);
  }
  d.has_types = true;
  drag_ = std::move(d);
  drag_->entered = true;
  if (auto* h = handler()) h->enter(DropOffer{drag_->source, drag_->version, drag_->types});
}

void DropEngine::on_type_list(std::uint32_t source, std::vector<std::uint32_t> types) {
  // Drops a list that belongs to an earlier source, and a second list for the same drag.
  if (!drag_ || drag_->source != source || drag_->has_types) return;
  drag_->has_types = true;
  drag_->types = std::move(types);
  // Set even when the handler is gone, so later positions are answered through `position` and no
  // longer held.
  drag_->entered = true;
  auto* h = handler();
  if (!h) return;  // the held position was answered "none" already
  h->enter(DropOffer{drag_->source, drag_->version, drag_->types});
  // The held position was already answered with a refusal; this sends a second status with the
  // handler's real answer.
  if (auto held = std::exchange(drag_->held, std::nullopt)) position(held->first, held->second);
}

void DropEngine::on_position(const ClientMessage& m) {
  if (!drag_ || m.data[0] != drag_->source || m.window != drag_->window) return;
  RootPoint p = unpack_point(m.data[2]);
  if (!drag_->entered) {
    // The source waits for an answer to every position; the last one is
    // replayed once the types are known.
    drag_->held = {p, m.data[3]};
    send_status(false);
    return;
  }
  position(p, m.data[3]);
}

void DropEngine::position(RootPoint p, std::uint32_t time) {
  auto* h = handler();
  // Without a handler the answer is a refusal, and `client_point` is not asked.
  send_status(h && h->over(port_.client_point(drag_->window, p), time));
}

void DropEngine::refresh(std::uint32_t window) {
  if (!drag_ || !drag_->entered || drag_->window != window) return;
  auto* h = handler();
  // Sent without a position from the source, so it learns of a changed answer while the pointer
  // rests.
  send_status(h && h->answer());
}

void DropEngine::on_leave(const ClientMessage& m) {
  if (!drag_ || m.data[0] != drag_->source) return;
  end_drag();
  drag_.reset();
}

void DropEngine::source_gone(std::uint32_t source) {
  if (!drag_ || drag_->source != source) return;
  end_drag();
  drag_.reset();
}

void DropEngine::end_drag() {
  // Callers check that `drag_` is set and reset it afterwards. A handler that was never told of
  // the drag gets no leave.
  if (drag_->entered) {
    if (auto* h = handler()) h->leave();
  }
}

void DropEngine::on_drop(const ClientMessage& m) {
  if (!drag_ || m.data[0] != drag_->source || m.window != drag_->window) return;
  // The handler must be fetched before `drag_` is reset, as the lookup reads it. The drag is then
  // cleared ahead of `h->drop`, so a new enter can begin while this drop is undecided, without
  // sending this handler a leave.
  auto* h = handler();
  Drag d = *drag_;
  drag_.reset();
  // Captures copies of everything it needs, since it may run long after the drag is gone or
  // another has taken its place.
  auto finish = [send = port_.send, atoms = atoms_, source = d.source, window = d.window](bool accepted) {
    ClientMessage f;
    f.window = source;
    f.type = atoms.finished;
    f.data[0] = window;
    f.data[1] = accepted ? 1 : 0;
    f.data[2] = accepted ? atoms.action_copy : kNone;
    send(source, f);
  };
  // A drop that comes before the type list is refused at once: the handler never saw the offer.
  if (!d.entered || !h) {
    finish(false);
    return;
  }
  h->drop(m.data[2], std::move(finish));
}

void DropEngine::send_status(bool accept) {
  ClientMessage s;
  s.window = drag_->source;
  s.type = atoms_.status;
  s.data[0] = drag_->window;
  // Bit 1: positions are wanted everywhere (the rectangle is empty).
  s.data[1] = (accept ? 1u : 0u) | 2u;
  // Accepting thus sends flags 3 with the copy action, refusing sends 2 with `kNone`.
  s.data[4] = accept ? atoms_.action_copy : kNone;
  port_.send(drag_->source, s);
}

}  // namespace platform::xdnd
