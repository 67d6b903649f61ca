/*
 * Joins the drags of session windows to the X data thread, in both directions. A drag over a
 * session window comes in through targets_, a drag out of a session goes out through source_, and
 * the events of both become DragRequests sent to the session as host events. Each host gets its
 * own HostDrags, and these share one SessionDrags with its table of windows. A drag out is first
 * confirmed to the session, and only the session's answer starts it. Callbacks hold shared flags
 * and weak pointers, as they may run after their host is gone.
 */
#include "app/session/session_drags.h"

#include "app/session/pointer_handoff.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "base/blocking.h"
#include "base/oneshot.h"
#include "base/task.h"
#include "desktop/native/drop_target/uri_list_files.h"
#include "platform/xdnd/uri_list.h"

namespace app::session {

namespace dn = ::desktop::native;

namespace {

namespace ds = desktop::session;
namespace dsd = desktop::session::data;
namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;
namespace kind = desktop::session::drag_kind;
namespace detail = desktop::session::drag_detail;

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the event's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

ds::DragRequest message_request(std::uint32_t k, dtv1::DragClientMessage message) {
  ds::DragRequest r;
  r.kind = k;
  r.detail = detail::Message{std::move(message)};
  return r;
}

ds::DragRequest named_request(std::uint32_t k, std::string drag_id) {
  ds::DragRequest r;
  r.kind = k;
  r.detail = detail::Named{std::move(drag_id)};
  return r;
}

// The session's drag read through its drag link: the read goes over the
// session's data channel, beside the session loop.
class SessionDragRead final : public dsd::DataSource {
 public:
  SessionDragRead(base::Sender<ds::HostEvent> events, std::string drag_id)
      : events_(std::move(events)), drag_id_(std::move(drag_id)) {}

  // Sends the session a read request that carries a callback, then waits for the callback to fill
  // the reply channel. The reply sender sits in a shared pointer so that the callback can be
  // copied.
  base::Task<dsd::FormatRead> read(std::string mime_type) override {
    auto [tx, rx] = base::reply_channel<dsd::FormatRead>();
    auto reply = std::make_shared<base::ReplySender<dsd::FormatRead>>(std::move(tx));
    ds::DragRequest r;
    r.kind = kind::read;
    r.detail = detail::Read{drag_id_, std::move(mime_type), [reply](dsd::FormatRead got) { reply->send(std::move(got)); }};
    if (!events_.send_now(ds::host_event::Drag{std::move(r)})) {
      co_return base::make_unexpected(dsd::new_status(dsd::Code::unavailable, "the session ended"));
    }
    auto got = co_await rx.recv();
    // An empty result means no answer came at all. A read that was answered with an error is in
    // the inner value and is passed on as it is.
    if (!got) co_return base::make_unexpected(dsd::new_status(dsd::Code::unavailable, "the drag ended"));
    co_return std::move(*got);
  }

 private:
  base::Sender<ds::HostEvent> events_;
  std::string drag_id_;
};

// The session's drags offer formats only: a drop is delivered once the
// target took it.
class FormatsOnly final : public dn::RemoteDragReference {
 public:
  // Answers at once, with true for an accepted drop and false for any other outcome, never with an
  // error.
  void confirm_files(dn::DeliveryOutcome outcome,
                     std::function<void(base::Result<bool, dsd::Status>)> reply) override {
    reply(outcome == dn::DeliveryOutcome::accepted);
  }
};

// A session drag's files: the drop took them or not, as the files' own
// road hands it on.
class FilesReference final : public dn::RemoteDragReference {
 public:
  explicit FilesReference(std::shared_ptr<dn::SessionFiles> files) : files_(std::move(files)) {}
  void confirm_files(dn::DeliveryOutcome outcome,
                     std::function<void(base::Result<bool, dsd::Status>)> reply) override {
    files_->drag_ended(outcome, std::move(reply));
  }

 private:
  std::shared_ptr<dn::SessionFiles> files_;
};

}  // namespace

// Turns what happens over a session window into the session's request. The handlers move the
// fields out of the event, so a caller must copy what it still needs first.
ds::DragRequest drag_request_of(dn::DropEvent event) {
  return std::visit(
      Overload{
          [](dn::drop_event::Declare& d) {
            // The start request carries the live objects themselves, such as the source and the
            // lease, and no protocol message.
            ds::DragRequest r;
            r.kind = kind::start;
            r.detail = detail::Start{std::move(d.drag_id), std::move(d.mime_types), std::move(d.source),
                                     std::move(d.files), std::move(d.status), std::move(d.lease)};
            return r;
          },
          [](dn::drop_event::Enter& e) {
            dtv1::DragClientMessage m;
            m.set_enter(std::move(e.message));
            return message_request(kind::enter, std::move(m));
          },
          [](dn::drop_event::Position& e) {
            dtv1::DragClientMessage m;
            m.set_position(std::move(e.message));
            return message_request(kind::position, std::move(m));
          },
          [](dn::drop_event::Leave& e) {
            dtv1::DragClientMessage m;
            m.set_leave(std::move(e.message));
            return message_request(kind::leave, std::move(m));
          },
          [](dn::drop_event::Drop& e) {
            dtv1::DragClientMessage m;
            m.set_drop(std::move(e.message));
            return message_request(kind::drop, std::move(m));
          },
          [](dn::drop_event::Forget& e) {
            // Unlike the cancel of a drag out of a session, this one also carries the error.
            ds::DragRequest r;
            r.kind = kind::cancel;
            r.detail = detail::Named{std::move(e.drag_id), std::move(e.error)};
            return r;
          },
      },
      event);
}

// The same for a drag out of a session, which also reports status and finish. Forget and Ended
// carry only the drag's id, under different kinds.
ds::DragRequest drag_request_of(dn::DragEvent event) {
  return std::visit(
      Overload{
          [](dn::drag_event::Enter& e) {
            dtv1::DragClientMessage m;
            m.set_enter(std::move(e.message));
            return message_request(kind::enter, std::move(m));
          },
          [](dn::drag_event::Position& e) {
            dtv1::DragClientMessage m;
            m.set_position(std::move(e.message));
            return message_request(kind::position, std::move(m));
          },
          [](dn::drag_event::Leave& e) {
            dtv1::DragClientMessage m;
            m.set_leave(std::move(e.message));
            return message_request(kind::leave, std::move(m));
          },
          [](dn::drag_event::Drop& e) {
            dtv1::DragClientMessage m;
            m.set_drop(std::move(e.message));
            return message_request(kind::drop, std::move(m));
          },
          [](dn::drag_event::Status& e) {
            dtv1::DragClientMessage m;
            m.set_status(std::move(e.message));
            return message_request(kind::status, std::move(m));
          },
          [](dn::drag_event::Finish& e) {
            dtv1::DragClientMessage m;
            m.set_finish(std::move(e.message));
            return message_request(kind::finish, std::move(m));
          },
          // A drag that ended here without a drop: the session hears it
          // over (DragCancel).
          [](dn::drag_event::Forget& e) { return named_request(kind::cancel, std::move(e.drag_id)); },
          [](dn::drag_event::Ended& e) { return named_request(kind::ended, std::move(e.drag_id)); },
      },
      event);
}

// One host's part of the shared SessionDrags. It remembers the windows it added, so that it
// removes those and no others.
class HostDrags final : public dn::host::NativeDrags {
 public:
  HostDrags(std::shared_ptr<SessionDrags> drags, base::Sender<ds::HostEvent> events)
      : drags_(std::move(drags)), events_(std::move(events)), running_(std::make_shared<std::atomic<bool>>(false)) {}

  ~HostDrags() override {
    // Without this, the shared tables would keep entries for windows whose host is gone.
    for (auto w : windows_) drags_->remove_window(w);
  }

  void window_added(std::uint64_t window_id, const ::platform::window::Window& window,
                    std::function<std::uint64_t()> resize_counter) override {
    // A window without an X id cannot be a drop target and is skipped; window_removed then finds
    // no entry for it.
    auto xw = static_cast<xcb_window_t>(window.native().x11_window);
    if (xw == 0) return;
    windows_.push_back(xw);
    drags_->targets_.add(xw, {window_id,
                              [events = events_](dn::DropEvent e) mutable {
                                auto* declared = std::get_if<dn::drop_event::Declare>(&e);
                                // The lease is copied before drag_request_of moves it out of the
                                // event. Only Declare has one, so a failed send of any other event
                                // is simply dropped.
                                auto lease = declared ? std::optional(declared->lease) : std::nullopt;
                                // Once the session is gone the drag has no one to read it.
                                if (!events.send_now(ds::host_event::Drag{drag_request_of(std::move(e))}) && lease) {
                                  lease->cancel();
                                }
                              },
                              resize_counter, window.scale_factor(),
                              // A drop claims files only for a session that
                              // takes them.
                              [takes_files = takes_files_](std::shared_ptr<dsd::DataSource> source)
                                  -> std::shared_ptr<dn::DroppedFileSource> {
                                // The flag is read at each drop and not when the window is added,
                                // so set_takes_files also reaches windows already registered.
                                if (!takes_files->load()) return nullptr;
                                return std::make_shared<dn::UriListFiles>(std::move(source),
                                                                           platform::xdnd::local_host_name());
                              },
                              // Another session's drag is read from that session.
                              [weak = std::weak_ptr<SessionDrags>(drags_), session = session_](
                                  std::uint32_t source_window) -> std::optional<dn::OwnDragOffer> {
                                // The pointer is weak because targets_ belongs to SessionDrags: a
                                // strong one held there would keep its own owner alive.
                                auto drags = weak.lock();
                                if (!drags) return std::nullopt;
                                return drags->source_.own_drag(source_window, session);
                              }});
    // The same window goes into the table for drags out. resize_counter was copied for the target
    // above and may be moved only here, at its last use.
    drags_->add_window(xw, {window_id, std::move(resize_counter), window.scale_factor(), session_});
  }

  void window_removed(const ::platform::window::Window& window) override {
    auto xw = static_cast<xcb_window_t>(window.native().x11_window);
    auto it = std::find(windows_.begin(), windows_.end(), xw);
    if (it == windows_.end()) return;
    windows_.erase(it);
    drags_->remove_window(xw);
  }

  // Prepares a drag out of a session window and sends the session its confirmation. True means
  // only that the confirmation was sent: the drag itself starts later, in the callback, and can
  // still fail there.
  bool start_drag(const ::platform::window::Window& from, const ds::DragSourceAnswer& answer,
                  const ::platform::window::Window* icon,
                  std::optional<::platform::window::Point> released_at) override {
    const auto* start = answer.response.start();
    auto native = from.native();
    if (!start || !native.x11_display || native.x11_window == 0) return false;
    // A button let go already left SDL no grab to hand over.
    if (!released_at) hand_off_pointer(native);

    std::vector<std::string> types;
    for (const auto& t : start->mime_types) {
      // Drops repeated types and keeps the first of each in order: text/plain, text/html,
      // text/plain becomes text/plain, text/html.
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
    auto running = running_;
    // Set before the confirmation goes out: the callback may clear the flag at any time after
    // that, and a later store here would undo it.
    running->store(true);
    auto events = events_;
    dn::X11DragSource::Drag drag{
        .drag_id = start->drag_id,
        .mime_types = std::move(types),
        .source = std::make_shared<SessionDragRead>(events_, start->drag_id),
        .status = std::make_shared<dsd::RemoteSourceStatus>(nullptr),
        .reference = std::make_shared<FormatsOnly>(),
        .events =
            [events, running](dn::DragEvent e) mutable {
              // Decided before the event is moved into the request. A Drop is not the end: the
              // drag counts as running until Finish, Forget or Ended.
              bool last = std::holds_alternative<dn::drag_event::Finish>(e) ||
                          std::holds_alternative<dn::drag_event::Forget>(e) ||
                          std::holds_alternative<dn::drag_event::Ended>(e);
              (void)events.send_now(ds::host_event::Drag{drag_request_of(std::move(e))});
              if (last) running->store(false);
            },
        .lease = answer.lease,
        .scale = from.scale_factor(),
        .session = session_,
        .window_id = start->source_window_id,
    };
    if (released_at) {
      auto root = [](std::int32_t v) {
        // X root coordinates are signed 16-bit numbers, so a value out of range goes to the
        // nearest limit: 40000 becomes 32767.
        return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
      };
      drag.released_at = platform::xdnd::RootPoint{root(released_at->x), root(released_at->y)};
    }
    if (icon) {
      drag.image_window = static_cast<xcb_window_t>(icon->native().x11_window);
      // The offset grows with the icon's scale and is rounded: 16 at scale 1, 24 at 1.5.
      drag.image_offset = static_cast<std::int32_t>(std::lround(16 * icon->scale_factor()));
    }
    // The session hears that its drag is taken, then the drag starts.
    auto shared = std::make_shared<dn::X11DragSource::Drag>(std::move(drag));
    // Weak, so that a confirmation still waiting in the session does not keep SessionDrags alive.
    std::weak_ptr<SessionDrags> weak = drags_;
    ds::DragRequest confirm;
    confirm.kind = kind::confirm;
    confirm.detail = detail::Confirm{
        shared->drag_id, shared->status,
        [weak, shared, running, files = answer.files](bool told) mutable {
          auto drags = weak.lock();
          // If the session was not told, or SessionDrags is gone, the drag never starts, and the
          // flag must be cleared here because no drag event will do it.
          if (!told || !drags) {
            running->store(false);
            return;
          }
          // A drag's manifest may be large and its names collide: it is laid
          // out on the blocking pool, never on the session's loop.
          auto start = [](std::shared_ptr<SessionDrags> drags, std::shared_ptr<dn::X11DragSource::Drag> shared,
                          std::shared_ptr<std::atomic<bool>> running,
                          std::optional<ds::SessionOfferFiles> files) -> base::Task<void> {
            if (files && drags->files_road_) {
              auto road = drags->files_road_;
              // Capturing by reference works because the coroutine stays suspended, with road and
              // files in its frame, until the blocking work is done.
              shared->files = co_await base::spawn_blocking([&] { return road->files_of(*files, true); });
              // If the road gives no files, the drag keeps FormatsOnly and runs with its formats
              // alone.
              if (shared->files) shared->reference = std::make_shared<FilesReference>(shared->files);
            }
            // A drag that does not run tells its session through its events;
            // its files are let go.
            auto taken = shared->files;
            drags->source_.start(std::move(*shared), [running, taken](bool runs) {
              if (runs) return;
              if (taken) taken->abandon();
              running->store(false);
            });
          };
          // The task holds a strong pointer to SessionDrags until it has handed over the drag. The
          // files are moved out, so this callback serves one call only.
          base::spawn_detached(drags->runtime_, start(drags, shared, running, std::move(files)));
        }};
    // The session no longer takes events, so the callback cannot be relied on to clear the flag.
    if (!events_.send_now(ds::host_event::Drag{std::move(confirm)})) {
      running->store(false);
      return false;
    }
    return true;
  }

  void attach_drag_image(const ::platform::window::Window& icon) override {
    auto xw = static_cast<xcb_window_t>(icon.native().x11_window);
    // An icon can come after its drag has begun. Since source_ is shared by the hosts, one without
    // a running drag must not set the image on another's.
    if (xw == 0 || !running_->load()) return;
    drags_->source_.set_image(xw, static_cast<std::int32_t>(std::lround(16 * icon.scale_factor())));
  }
  bool drag_running() const override { return running_->load(); }
  void end_drag() override {
    // The same check keeps a host from aborting another host's drag. The flag is not cleared here:
    // the drag's last event or a failed start does that.
    if (running_->load()) drags_->source_.abort();
  }
  void set_takes_files(bool takes_files) override { takes_files_->store(takes_files); }

 private:
  std::shared_ptr<SessionDrags> drags_;
  base::Sender<ds::HostEvent> events_;
  // Tells this host's windows from other hosts' (never 0).
  const std::uint64_t session_ = next_session();
  static std::uint64_t next_session() {
    static std::atomic<std::uint64_t> next{1};
    // fetch_add returns the old value, so hosts get 1, 2, 3 and so on, with no number given twice
    // even across threads.
    return next.fetch_add(1);
  }
  // True from start_drag until the drag's last event or a failed start. Shared, because the drag's
  // callbacks may outlive this host.
  std::shared_ptr<std::atomic<bool>> running_;
  // Files are refused until set_takes_files says otherwise.
  std::shared_ptr<std::atomic<bool>> takes_files_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<xcb_window_t> windows_;
};

// The executor is copied for the first two members and moved into source_. Members are built in
// the order of their declaration, so source_ must stay declared after the other two.
SessionDrags::SessionDrags(platform::x11data::DataThread& thread, base::Executor runtime,
                           std::shared_ptr<dn::RemoteFileRoad> files)
    : runtime_(runtime), targets_(thread, runtime), source_(thread, std::move(runtime)), files_road_(std::move(files)) {}

// SessionDrags must already be owned by a shared pointer, or shared_from_this throws. Each host
// then shares that ownership.
std::unique_ptr<dn::host::NativeDrags> SessionDrags::for_host(base::Sender<ds::HostEvent> host_events) {
  return std::make_unique<HostDrags>(shared_from_this(), std::move(host_events));
}

void SessionDrags::add_window(xcb_window_t window, dn::X11DragSource::SessionWindow session_window) {
  windows_[window] = std::move(session_window);
  // The source gets the whole table after each change, not just the difference.
  source_.set_session_windows(windows_);
}

void SessionDrags::remove_window(xcb_window_t window) {
  targets_.remove(window);
  // The table is sent again only if the window was in it, so removing a window twice does no more
  // work there.
  if (windows_.erase(window)) source_.set_session_windows(windows_);
}

}  // namespace app::session
