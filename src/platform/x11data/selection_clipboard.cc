/*
 * Reads and owns the X CLIPBOARD selection. The public object only posts jobs; Core does the work
 * on the data thread, and the atomics it updates are what other threads read. A read waits in a
 * queue for a free slot, then collects the owner's answer through that slot's property. A
 * publication makes our window the owner, and each reader's request becomes a serving, filled by
 * the publication's source and sent whole or in pieces. Each owner notice moves the sequence
 * counter, by which reads and publications tell whether the clipboard still holds what they were
 * meant for.
 */
#include "platform/x11data/selection_clipboard.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <variant>

#include "base/log.h"
#include "platform/x11data/data_thread.h"
#include "platform/x11data/xcb_reply.h"

namespace platform::x11data {

namespace {

constexpr std::string_view kLog = "platform::x11data::selection";
// Reads of local owners in flight at once, each on a property of its own.
constexpr std::size_t kReadSlots = 4;
// Requests of readers of our selection answered at once.
constexpr std::size_t kMaxServing = 64;
// A TARGETS list is at most this many atoms.
constexpr std::uint64_t kMaxTargets = 1024;

using TargetsReply = base::ReplySender<base::Result<std::vector<std::string>, ReadError>>;
using BytesReply = base::ReplySender<base::Result<std::vector<std::uint8_t>, ReadError>>;


class Core final : public EventHandler, public std::enable_shared_from_this<Core> {
 public:
  // Makes no X request, since it runs on the creator's thread; attach does that part on the data
  // thread.
  Core(DataThread& t, SelectionLimits limits) : t_(t), limits_(limits) {}

  // Written on the data thread, read from any. `sequence` counts owner notices, starting from 1;
  // `held_id` is 0 while no publication of ours is confirmed.
  std::atomic<std::uint64_t> sequence{1};
  std::atomic<std::uint64_t> held_id{0};
  std::atomic<std::uint64_t> held_sequence{0};

  void attach() {
    auto& a = t_.atoms();
    clipboard_ = a.get("CLIPBOARD");
    targets_ = a.get("TARGETS");
    timestamp_ = a.get("TIMESTAMP");
    incr_ = a.get("INCR");
    utf8_ = a.get("UTF8_STRING");
    // The catalogue's own types never depend on what peers left of the
    // media-type budget.
    for (const char* fixed : {"text/plain", "text/html", "image/png", "image/bmp"}) a.get(fixed);
    for (std::size_t i = 0; i < kReadSlots; ++i) {
      // A separate property for each slot tells the answers of parallel reads apart.
      slots_[i].property = a.get("MARQUEN_SELECTION_" + std::to_string(i));
    }
    // Notices are requested before the owner is asked for, so a change between the two still
    // arrives as an event.
    xcb_xfixes_select_selection_input(t_.connection(), t_.window(), clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    XcbReply owner(xcb_get_selection_owner_reply(t_.connection(), xcb_get_selection_owner(t_.connection(), clipboard_),
                                              nullptr));
    owner_ = owner ? owner->owner : XCB_WINDOW_NONE;
    t_.add_handler(this);
    attached_ = true;
  }

  void detach() {
    if (!attached_) return;
    attached_ = false;
    t_.remove_handler(this);
    // The timer's callback holds a bare `this`, so it must not outlive the entry it serves.
    for (auto& [id, s] : serving_) t_.cancel_timer(s.timer);
    serving_.clear();
    // Slots without a read are left as they are; the others report `unavailable` to their askers.
    for (auto& slot : slots_) finish_slot(slot, base::make_unexpected(ReadError::unavailable));
    queue_.clear();
    // The selection is given up only if the last notice named our window, so that another
    // program's content stays.
    if (pub_ && owner_ == t_.window()) xcb_set_selection_owner(t_.connection(), XCB_WINDOW_NONE, clipboard_, XCB_CURRENT_TIME);
    pub_.reset();
    held_id.store(0);
    listener_ = nullptr;
  }

  void set_listener(std::function<void(ClipboardChange)> l) { listener_ = std::move(l); }

  // ---- reading the current owner ----

  struct Read {
    std::uint64_t sequence = 0;
    std::string target;
    std::uint64_t max_bytes = 0;
    std::variant<TargetsReply, BytesReply> reply;
  };

  void enqueue(Read r) {
    queue_.push_back(std::move(r));
    pump();
  }

  void on_event(const xcb_generic_event_t& e) override {
    // Owners send SelectionNotify through SendEvent, which sets the top bit; without the mask
    // their answers would not be recognised.
    std::uint8_t type = e.response_type & 0x7F;
    // The server assigns extension event codes at run time, so this one cannot be a case of the
    // switch below.
    if (type == t_.xfixes_event_base() + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto& n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(e);
      if (n.selection == clipboard_) on_owner_change(n.owner, n.selection_timestamp);
      return;
    }
    switch (type) {
      case XCB_SELECTION_CLEAR: {
        const auto& c = reinterpret_cast<const xcb_selection_clear_event_t&>(e);
        if (c.selection != clipboard_ || c.owner != t_.window()) return;
        // Superseded: another program owns the clipboard now; unless a
        // publication waits for its own notice, when this is of an earlier
        // change (as on_owner_change explains).
        if (pub_ && pub_->pending) return;
        pub_.reset();
        held_id.store(0);
        return;
      }
      case XCB_SELECTION_REQUEST: {
        const auto& r = reinterpret_cast<const xcb_selection_request_event_t&>(e);
        if (r.selection == clipboard_ && r.owner == t_.window()) on_request(r);
        return;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
        if (n.selection == clipboard_ && n.requestor == t_.window()) on_selection_notify(n);
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        // On our own window a new value is data for one of our reads. On another window a deletion
        // means that a reader has taken a piece and wants the next.
        if (p.window == t_.window()) {
          if (p.state == XCB_PROPERTY_NEW_VALUE) on_read_property(p.atom);
        } else if (p.state == XCB_PROPERTY_DELETE) {
          on_requestor_deleted(p.window, p.atom);
        }
        return;
      }
      default:
        return;
    }
  }

  // ---- publication ----

  void publish(std::uint64_t id, std::uint64_t expected, std::vector<std::string> targets,
               std::shared_ptr<TargetSource> source, base::ReplySender<PublishOutcome> reply) {
    std::uint64_t now = sequence.load();
    bool ours_now = pub_ && owner_ == t_.window() && held_sequence.load() == now;
    // Our own changes since (the withdrawal of our previous content, say)
    // leave the content that was expected in place.
    if (expected != now && !ours_now && foreign_ > expected) {
      reply.send(std::nullopt);
      return;
    }
    Publication p;
    p.id = id;
    p.source = std::move(source);
    for (auto& name : targets) {
      if (p.targets.size() == Atoms::kMaxPerOffer) break;
      std::optional<xcb_atom_t> atom = name == "UTF8_STRING" ? std::optional(utf8_) : t_.atoms().media_type(name);
      // Names that yield no atom are left out without an error, so fewer targets may be offered
      // than were asked for. TARGETS and TIMESTAMP are answered by on_request itself.
      if (!atom || *atom == targets_ || *atom == timestamp_) continue;
      // Of duplicate names the first stays; the list is short enough for a linear search.
      if (std::none_of(p.targets.begin(), p.targets.end(), [&](auto& x) { return x.first == *atom; })) {
        p.targets.emplace_back(*atom, std::move(name));
      }
    }
    xcb_set_selection_owner(t_.connection(), t_.window(), clipboard_, XCB_CURRENT_TIME);
    // SetSelectionOwner has no reply of its own, so the owner is asked for to learn whether the
    // claim took effect.
    XcbReply owner(xcb_get_selection_owner_reply(t_.connection(), xcb_get_selection_owner(t_.connection(), clipboard_),
                                              nullptr));
    if (!owner || owner->owner != t_.window()) {
      reply.send(std::nullopt);
      return;
    }
    // The counter moves when the server's owner notice for this arrives. An
    // earlier publication still waiting for its notice is superseded.
    if (pub_ && pub_->pending) pub_->pending->send(std::nullopt);
    p.pending = std::move(reply);
    pub_ = std::move(p);
    // Until the notice arrives, holds() is false for the old content and for the new.
    held_id.store(0);
  }

  void withdraw(std::uint64_t id) {
    // A late withdrawal of an older id must not take away a newer publication.
    if (!pub_ || pub_->id != id) return;
    // Worked out before `pub_` is reset, since it looks at `pending`.
    bool ours = owner_ == t_.window() && !pub_->pending;
    pub_.reset();
    held_id.store(0);
    // Only our own content is taken away; what another program copied since
    // stays.
    if (ours) {
      xcb_set_selection_owner(t_.connection(), XCB_WINDOW_NONE, clipboard_, XCB_CURRENT_TIME);
      // Lets on_owner_change count the coming None notice as ours instead of as a foreign change.
      withdrawing_ = true;
    }
  }

 private:
  struct Publication {
    std::uint64_t id = 0;
    std::vector<std::pair<xcb_atom_t, std::string>> targets;
    std::shared_ptr<TargetSource> source;
    // Server time from the owner notice, 0 until then; readers get it as the answer to TIMESTAMP.
    xcb_timestamp_t time = 0;
    // Present until the owner notice confirms the claim. While it is, clears and notices of other
    // owners do not end the publication.
    std::optional<base::ReplySender<PublishOutcome>> pending;
  };

  // One reader's request, from its arrival until the answer is complete or given up. `data` and
  // `offset` matter only in an incremental transfer, and `answered` means that the source has
  // replied, so a refusal may no longer be sent.
  struct Serving {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0;
    xcb_atom_t target = 0;
    xcb_timestamp_t time = 0;
    DataThread::TimerId timer = 0;
    bool incr = false;
    std::optional<SelectionData> data;
    std::size_t offset = 0;
    bool answered = false;
  };

  // Place for one read at a time. It is taken while `read` is set or `draining` is true;
  // `property` is fixed at attach and outlasts the reads.
  struct Slot {
    xcb_atom_t property = 0;
    std::optional<Read> read;
    xcb_atom_t target = 0;
    bool incr = false;
    // An INCR transfer we gave up on: its pieces are deleted unread until the
    // owner ends it (or the deadline), so that the owner is not left waiting.
    bool draining = false;
    std::vector<std::uint8_t> data;
    xcb_atom_t type = 0;  // of the property, for a TARGETS reply
    DataThread::TimerId timer = 0;
  };

  void on_owner_change(xcb_window_t owner, xcb_timestamp_t time) {
    // fetch_add returns the old value, so the first notice after the start gets number 2.
    std::uint64_t seq = sequence.fetch_add(1) + 1;
    owner_ = owner;
    bool ours = owner == t_.window();
    // The flag is consumed only by a None notice; a foreign owner's notice that comes first leaves
    // it set.
    const bool own_withdrawal = owner == XCB_WINDOW_NONE && std::exchange(withdrawing_, false);
    if (!ours && !own_withdrawal) foreign_ = seq;
    if (ours && pub_) {
      pub_->time = time;
      // Stored before `held_id`, while holds() loads the id first: whoever sees the new id also
      // sees its sequence.
      held_sequence.store(seq);
      held_id.store(pub_->id);
      if (pub_->pending) {
        auto reply = std::move(*pub_->pending);
        // Cleared before the reply goes out, so the publication is already confirmed when the
        // asker hears of it.
        pub_->pending.reset();
        reply.send(Published{seq});
      }
    } else if (!ours && !(pub_ && pub_->pending)) {
      // While a publication waits for its own notice, any other notice is of
      // an earlier change (our own withdrawal just before it, say): the
      // server sends them in order, so it does not end the publication.
      pub_.reset();
      held_id.store(0);
    }
    if (listener_) listener_(ClipboardChange{seq, ours || own_withdrawal});
  }

  void send_notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
    notify(r.requestor, r.target, property, r.time);
  }
  // A property of None tells the reader that it is refused. Otherwise the value must be written
  // before this call, because the reader fetches it on receipt.
  void notify(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, xcb_timestamp_t time) {
    xcb_selection_notify_event_t n;
    std::memset(&n, 0, sizeof n);
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = time;
    n.requestor = requestor;
    n.selection = clipboard_;
    n.target = target;
    n.property = property;
    xcb_send_event(t_.connection(), 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void on_request(const xcb_selection_request_event_t& r) {
    // Older clients may name no property; by the X conventions the target's atom then serves as
    // one.
    xcb_atom_t property = r.property != XCB_ATOM_NONE ? r.property : r.target;
    if (!pub_) return send_notify(r, XCB_ATOM_NONE);
    if (r.target == targets_) {
      std::vector<xcb_atom_t> list = {targets_, timestamp_};
      for (auto& [atom, name] : pub_->targets) list.push_back(atom);
      // Format 32 makes the length a count of atoms, not bytes: three published types give a list
      // of five.
      xcb_change_property(t_.connection(), XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return send_notify(r, property);
    }
    if (r.target == timestamp_) {
      std::uint32_t time = pub_->time;
      xcb_change_property(t_.connection(), XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_INTEGER, 32, 1, &time);
      return send_notify(r, property);
    }
    auto it = std::find_if(pub_->targets.begin(), pub_->targets.end(), [&](auto& x) { return x.first == r.target; });
    // Two answers on the same property of the same window would overwrite each other, so the
    // second request is refused.
    bool busy = std::any_of(serving_.begin(), serving_.end(),
                            [&](auto& s) { return s.second.requestor == r.requestor && s.second.property == property; });
    if (it == pub_->targets.end() || busy || serving_.size() >= kMaxServing) return send_notify(r, XCB_ATOM_NONE);
    // The answer comes later, when the entry may be gone, so it is found again by id and not by
    // reference.
    std::uint64_t id = next_serving_++;
    Serving s;
    s.requestor = r.requestor, s.property = property, s.target = r.target, s.time = r.time;
    // No reader waits without limit for a session that does not answer.
    s.timer = t_.run_after(limits_.answer_deadline, [this, id] { give_up(id); });
    serving_.emplace(id, std::move(s));
    // The source may answer after this object is gone, so its callback holds a weak reference and
    // the late answer is dropped. It also keeps a plain pointer to the DataThread, which must
    // therefore outlive such callbacks.
    std::weak_ptr<Core> weak = weak_from_this();
    DataThread* thread = &t_;
    pub_->source->fetch(it->second, r.requestor, [weak, thread, id](std::optional<SelectionData> data) {
      // Posting brings the answer onto the data thread, and puts it after this function even if
      // the source answers at once.
      thread->post([weak, id, data = std::move(data)]() mutable {
        if (auto self = weak.lock()) self->answer(id, std::move(data));
      });
    });
  }

  void give_up(std::uint64_t id) {
    auto it = serving_.find(id);
    if (it == serving_.end()) return;
    Serving& s = it->second;
    // Once answered, only an incremental transfer can still be here, stalled by its reader. That
    // reader has had its notice, so the transfer just ends.
    if (!s.answered) {
      base::log::info(kLog, "a read of our clipboard was refused: no answer in time");
      notify(s.requestor, s.target, XCB_ATOM_NONE, s.time);
    }
    end_serving(it);
  }

  void end_serving(std::map<std::uint64_t, Serving>::iterator it) {
    // Copied out, since the entry is erased before they are used.
    xcb_window_t requestor = it->second.requestor;
    bool incr = it->second.incr;
    t_.cancel_timer(it->second.timer);
    serving_.erase(it);
    // The window may have another incremental transfer under way that still needs its deletion
    // events, so they are switched off only with the last one.
    if (incr && std::none_of(serving_.begin(), serving_.end(), [&](auto& s) { return s.second.requestor == requestor && s.second.incr; })) {
      std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(t_.connection(), requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  void answer(std::uint64_t id, std::optional<SelectionData> data) {
    auto it = serving_.find(id);
    if (it == serving_.end()) return;  // refused already
    Serving& s = it->second;
    s.answered = true;
    if (!data) {
      notify(s.requestor, s.target, XCB_ATOM_NONE, s.time);
      return end_serving(it);
    }
    auto bytes = data->bytes;
    // A value of exactly the limit still goes out whole.
    if (bytes.size() <= t_.max_property_bytes()) {
      xcb_change_property(t_.connection(), XCB_PROP_MODE_REPLACE, s.requestor, s.property, s.target, 8,
                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
      notify(s.requestor, s.target, s.property, s.time);
      return end_serving(it);
    }
    // Incrementally: each deletion of the property asks for the next piece.
    s.incr = true;
    s.data = std::move(data);
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Must come before the property is written, or the reader's first deletion could pass
    // unnoticed.
    xcb_change_window_attributes(t_.connection(), s.requestor, XCB_CW_EVENT_MASK, &events);
    // The INCR property carries the size as a 32-bit lower bound, so larger sizes are clipped.
    std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
    xcb_change_property(t_.connection(), XCB_PROP_MODE_REPLACE, s.requestor, s.property, incr_, 32, 1, &size);
    notify(s.requestor, s.target, s.property, s.time);
    restart_timer(s, id);
  }

  void restart_timer(Serving& s, std::uint64_t id) {
    // The deadline applies to each piece, not to the whole transfer, so a long one may go on while
    // its reader keeps up.
    t_.cancel_timer(s.timer);
    s.timer = t_.run_after(limits_.answer_deadline, [this, id] { give_up(id); });
  }

  void on_requestor_deleted(xcb_window_t window, xcb_atom_t property) {
    auto it = std::find_if(serving_.begin(), serving_.end(), [&](auto& s) {
      return s.second.incr && s.second.requestor == window && s.second.property == property;
    });
    if (it == serving_.end()) return;
    Serving& s = it->second;
    auto bytes = s.data->bytes;
    // With a limit of 262144, content of 600000 bytes goes out as 262144, 262144 and 75712 bytes;
    // the fourth deletion finds nothing left and gets the empty piece.
    std::size_t n = std::min(t_.max_property_bytes(), bytes.size() - s.offset);
    xcb_change_property(t_.connection(), XCB_PROP_MODE_REPLACE, s.requestor, s.property, s.target, 8,
                        static_cast<std::uint32_t>(n), bytes.data() + s.offset);
    if (n == 0) {
      end_serving(it);  // the zero-length piece ends the transfer
    } else {
      s.offset += n;
      restart_timer(s, it->first);
    }
  }

  // ---- reads ----

  template <typename T>
  static void reply_to(Read& r, T result) {
    // A full result reaches only the sender of its own type, and a mismatch sends nothing. A bare
    // error fits both kinds, which is why failures are passed as base::unexpected.
    std::visit(
        [&](auto& sender) {
          using S = std::decay_t<decltype(sender)>;
          if constexpr (std::is_same_v<S, TargetsReply> && std::is_same_v<T, base::Result<std::vector<std::string>, ReadError>>) {
            sender.send(std::move(result));
          } else if constexpr (std::is_same_v<S, BytesReply> && std::is_same_v<T, base::Result<std::vector<std::uint8_t>, ReadError>>) {
            sender.send(std::move(result));
          } else if constexpr (std::is_same_v<T, base::unexpected<ReadError>>) {
            sender.send(std::move(result));
          }
        },
        r.reply);
  }

  // Ends the slot's read and replies to its asker. The slot is emptied before the reply, but the
  // queue is not advanced: callers run pump() themselves when the slot should be used again.
  void finish_slot(Slot& slot, base::Result<std::vector<std::uint8_t>, ReadError> result) {
    if (!slot.read) return;
    t_.cancel_timer(slot.timer);
    Read r = std::move(*slot.read);
    slot.read.reset();
    slot.data.clear();
    slot.data.shrink_to_fit();
    slot.incr = false;
    // The content must still be the one the read was asked for.
    if (result && sequence.load() != r.sequence) result = base::make_unexpected(ReadError::superseded);
    if (!result) {
      reply_to(r, base::unexpected<ReadError>(result.error()));
    } else if (std::holds_alternative<TargetsReply>(r.reply)) {
      auto& bytes = *result;
      // A list of targets has to be typed ATOM; other bytes are not read as atoms.
      if (slot.type != XCB_ATOM_ATOM) return reply_to(r, base::unexpected<ReadError>(ReadError::refused));
      // The division drops an incomplete last atom: 10 bytes give 2 atoms.
      std::vector<xcb_atom_t> atoms(bytes.size() / 4);
      std::memcpy(atoms.data(), bytes.data(), atoms.size() * 4);
      reply_to(r, base::Result<std::vector<std::string>, ReadError>(t_.atoms().names(atoms)));
    } else {
      reply_to(r, std::move(result));
    }
  }

  void abandon(Slot& slot, ReadError why) {
    // Saved first, because finish_slot clears the flag.
    bool incr = slot.incr;
    finish_slot(slot, base::make_unexpected(why));
    if (!incr) return;
    // Keeps pump() from giving the slot to a new read, which would take the old transfer's
    // leftover pieces for its own.
    slot.draining = true;
    // The piece we refused may still be there; its deletion asks for the next.
    xcb_delete_property(t_.connection(), t_.window(), slot.property);
    Slot* s = &slot;
    slot.timer = t_.run_after(limits_.answer_deadline, [this, s] { end_drain(*s); });
  }

  void end_drain(Slot& slot) {
    t_.cancel_timer(slot.timer);
    slot.draining = false;
    // The slot is free again, so a waiting read can start.
    pump();
  }

  void drain(Slot& slot) {
    XcbReply reply(xcb_get_property_reply(
        t_.connection(),
        xcb_get_property(t_.connection(), 1, t_.window(), slot.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 18),
        nullptr));
    if (!reply) return end_drain(slot);
    // The server deletes a property on reading only when nothing of it remains unread. A longer
    // piece must be deleted explicitly, or the owner would not send the next.
    if (reply->bytes_after > 0) xcb_delete_property(t_.connection(), t_.window(), slot.property);
    // An empty value with a type is the owner's end mark; a type of None only means that the
    // property is not there.
    if (reply->type != XCB_ATOM_NONE && xcb_get_property_value_length(reply.p) == 0 && reply->bytes_after == 0) {
      end_drain(slot);
    }
  }

  // Hands waiting reads to free slots, in the order they were asked for.
  void pump() {
    for (auto& slot : slots_) {
      if (queue_.empty()) return;
      if (slot.read || slot.draining) continue;
      Read r = std::move(queue_.front());
      queue_.pop_front();
      start(slot, std::move(r));
    }
  }

  std::optional<xcb_atom_t> atom_of(const std::string& target) {
    // These two names have no slash and would fail as media types, so they are mapped first.
    if (target == "TARGETS") return targets_;
    if (target == "UTF8_STRING") return utf8_;
    return t_.atoms().media_type(target);
  }

  void start(Slot& slot, Read r) {
    if (!t_.alive()) return reply_to(r, base::unexpected<ReadError>(ReadError::unavailable));
    // The content changed while the read was queued. Like the other early refusals, this leaves
    // the slot free.
    if (sequence.load() != r.sequence) return reply_to(r, base::unexpected<ReadError>(ReadError::superseded));
    auto atom = atom_of(r.target);
    if (owner_ == XCB_WINDOW_NONE || !atom) return reply_to(r, base::unexpected<ReadError>(ReadError::refused));
    slot.read = std::move(r);
    slot.target = *atom;
    // Removes what an earlier read may have left, so that it is not taken for the new answer.
    xcb_delete_property(t_.connection(), t_.window(), slot.property);
    xcb_convert_selection(t_.connection(), t_.window(), clipboard_, *atom, slot.property, XCB_CURRENT_TIME);
    arm(slot);
  }

  // Gives the owner a fresh deadline, at the start of a read and again after each step of an
  // incremental one. The slots live in a fixed array, so the captured pointer stays valid.
  void arm(Slot& slot) {
    t_.cancel_timer(slot.timer);
    Slot* s = &slot;
    slot.timer = t_.run_after(limits_.answer_deadline, [this, s] {
      // This timer has just fired, so its id is spent; abandon may store a new one for draining.
      s->timer = 0;
      abandon(*s, ReadError::timed_out);
      pump();
    });
  }

  // Reads and deletes the slot's property: at most `max` bytes, else nothing.
  struct Property {
    xcb_atom_t type = 0;
    std::vector<std::uint8_t> bytes;
    bool too_large = false;
  };
  std::optional<Property> take_property(const Slot& slot, std::uint64_t max) {
    // Lengths are asked for in 4-byte words, rounded up past the limit: a max of 10 asks for 3
    // words, so 11 bytes arrive and fail the length check, while 13 leave a remainder. The cap
    // keeps the byte count within 32 bits.
    std::uint32_t words = static_cast<std::uint32_t>(std::min<std::uint64_t>(max / 4 + 1, 0x3FFFFFFF));
    XcbReply reply(xcb_get_property_reply(
        t_.connection(), xcb_get_property(t_.connection(), 1, t_.window(), slot.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
        nullptr));
    if (!reply) return std::nullopt;
    Property p;
    p.type = reply->type;
    auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply.p));
    // When a remainder is left the server has not deleted the property; abandon or the slot's next
    // start does that.
    if (reply->bytes_after > 0 || len > max) {
      p.too_large = true;
      return p;
    }
    auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.p));
    p.bytes.assign(v, v + len);
    return p;
  }

  void on_selection_notify(const xcb_selection_notify_event_t& n) {
    Slot* slot = nullptr;
    for (auto& s : slots_) {
      // A refusal names no property, so it is matched by target. Incremental reads are skipped, as
      // they have already had their notice.
      if (s.read && !s.incr && (s.property == n.property || (n.property == XCB_ATOM_NONE && s.target == n.target))) {
        slot = &s;
        break;
      }
    }
    if (!slot) return;
    if (n.property == XCB_ATOM_NONE) {
      finish_slot(*slot, base::make_unexpected(ReadError::refused));
      return pump();
    }
    std::uint64_t max = std::holds_alternative<TargetsReply>(slot->read->reply) ? kMaxTargets * 4 : slot->read->max_bytes;
    // At least 4 bytes, so that the size in an INCR property can be read even under a smaller
    // limit; the real limit is checked below.
    auto p = take_property(*slot, std::max<std::uint64_t>(max, 4));
    if (!p) {
      finish_slot(*slot, base::make_unexpected(ReadError::refused));
      return pump();
    }
    if (p->type == incr_) {
      // The owner sends pieces after our deletion; a declared size over the
      // limit is refused at once (the size is a lower bound).
      std::uint32_t declared = 0;
      if (p->bytes.size() >= 4) std::memcpy(&declared, p->bytes.data(), 4);
      // Set before the size check, since abandon drains the slot only for an incremental transfer.
      slot->incr = true;
      if (declared > max) {
        abandon(*slot, ReadError::too_large);
        return pump();
      }
      arm(*slot);
      return;
    }
    if (p->too_large || p->bytes.size() > max) {
      finish_slot(*slot, base::make_unexpected(ReadError::too_large));
      return pump();
    }
    // finish_slot checks this type for a TARGETS read, so it is stored first.
    slot->type = p->type;
    finish_slot(*slot, std::move(p->bytes));
    pump();
  }

  void on_read_property(xcb_atom_t atom) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.property == atom; });
    if (it == slots_.end()) return;
    Slot& slot = *it;
    if (slot.draining) return drain(slot);
    // A value that comes whole is fetched on SelectionNotify, not here, and so is the INCR
    // announcement.
    if (!slot.read || !slot.incr) return;
    std::uint64_t max = std::holds_alternative<TargetsReply>(slot.read->reply) ? kMaxTargets * 4 : slot.read->max_bytes;
    // Cannot go below zero, as no piece larger than the room is accepted: with a max of 100 and 60
    // bytes stored, a piece of 41 is too large.
    std::uint64_t room = max - slot.data.size();
    auto p = take_property(slot, room);
    if (!p) {
      abandon(slot, ReadError::refused);
      return pump();
    }
    if (p->too_large) {
      abandon(slot, ReadError::too_large);
      return pump();
    }
    if (p->bytes.empty()) {
      slot.type = p->type;
      // Moved out first, because finish_slot clears the slot's buffer.
      auto data = std::move(slot.data);
      finish_slot(slot, std::move(data));
      return pump();
    }
    slot.data.insert(slot.data.end(), p->bytes.begin(), p->bytes.end());
    arm(slot);
  }

  DataThread& t_;
  SelectionLimits limits_;
  bool attached_ = false;
  std::function<void(ClipboardChange)> listener_;
  xcb_atom_t clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, utf8_ = 0;
  // The owner as of the last notice handled, which may lag behind the server.
  xcb_window_t owner_ = XCB_WINDOW_NONE;
  // The latest change another program made (or the state at the start), and
  // whether our own withdrawal's notice is still to come.
  std::uint64_t foreign_ = 1;
  bool withdrawing_ = false;
  std::optional<Publication> pub_;
  std::map<std::uint64_t, Serving> serving_;
  std::uint64_t next_serving_ = 1;
  std::array<Slot, kReadSlots> slots_;
  std::deque<Read> queue_;
};

// Passes each call on to Core as a job. The jobs share ownership of Core, so it lives until the
// last of them has run or been dropped, even after this object is gone.
class X11SelectionClipboard final : public SelectionClipboard {
 public:
  X11SelectionClipboard(DataThread& t, SelectionLimits limits) : t_(t), core_(std::make_shared<Core>(t, limits)) {
    // Posted first, so attach runs before the job of any later call.
    t_.post([core = core_] { core->attach(); });
  }
  ~X11SelectionClipboard() override {
    // Posted without waiting, so destruction does not block on the data thread.
    t_.post([core = core_] { core->detach(); });
  }

  std::uint64_t sequence() const override { return core_->sequence.load(); }
  void set_change_listener(std::function<void(ClipboardChange)> listener) override {
    t_.post([core = core_, l = std::move(listener)]() mutable { core->set_listener(std::move(l)); });
  }
  void read_targets(std::uint64_t sequence, TargetsReply reply) override {
    t_.post([core = core_, sequence, reply = std::move(reply)]() mutable {
      core->enqueue(Core::Read{sequence, "TARGETS", kMaxTargets * 4, std::move(reply)});
    });
  }
  void read_target(std::uint64_t sequence, std::string target, std::uint64_t max_bytes, BytesReply reply) override {
    t_.post([core = core_, sequence, target = std::move(target), max_bytes, reply = std::move(reply)]() mutable {
      core->enqueue(Core::Read{sequence, std::move(target), max_bytes, std::move(reply)});
    });
  }
  void publish(std::uint64_t id, std::uint64_t expected_sequence, std::vector<std::string> targets,
               std::shared_ptr<TargetSource> source, base::ReplySender<PublishOutcome> reply) override {
    t_.post([core = core_, id, expected_sequence, targets = std::move(targets), source = std::move(source),
             reply = std::move(reply)]() mutable {
      core->publish(id, expected_sequence, std::move(targets), std::move(source), std::move(reply));
    });
  }
  void withdraw(std::uint64_t id) override {
    t_.post([core = core_, id] { core->withdraw(id); });
  }
  bool holds(std::uint64_t id, std::uint64_t sequence) const override {
    // Id 0 means that nothing is held, so it never matches. The sequence must be both the one our
    // publication was confirmed at and the current one, so any later owner notice makes this
    // false.
    return id != 0 && core_->held_id.load() == id && core_->held_sequence.load() == sequence &&
           core_->sequence.load() == sequence;
  }

 private:
  DataThread& t_;
  std::shared_ptr<Core> core_;
};

}  // namespace

// The clipboard keeps a reference to `thread`, which must outlive it.
std::shared_ptr<SelectionClipboard> start_selection_clipboard(DataThread& thread, SelectionLimits limits) {
  return std::make_shared<X11SelectionClipboard>(thread, limits);
}

}  // namespace platform::x11data
