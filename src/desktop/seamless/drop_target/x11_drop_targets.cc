/*
 * Connects the session windows' drop targets to the X data thread, and supplies the data and files
 * of each native drag. Adding a window posts a task that builds its DropTarget and registers it
 * with the shared drop side; when a drag is opened, the callback given there picks the data source
 * and, for a direct save, the file source. Reads run as coroutines that hand the drop side a reply
 * sender and suspend until it answers or drops it. Work that can outlive the drop side holds it
 * weakly, so a late read ends in an error.
 */
#include "desktop/seamless/drop_target/x11_drop_targets.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/blocking.h"
#include "base/log.h"
#include "base/oneshot.h"

namespace desktop::seamless {

base::Task<data::FormatRead> XdndDropSource::read(std::string mime_type) {
  auto [tx, rx] = base::reply_channel<platform::xdnd::DropRead>();
  // A read after the drop side went is answered by the dropped sender.
  if (auto side = side_.lock()) side->read(std::move(mime_type), time_.load(), std::move(tx));
  auto got = co_await rx.recv();
  // Two failures are told apart: no reply at all means the sender was dropped, while a reply
  // holding an error carries the drop side's own reason.
  if (!got) co_return base::make_unexpected(data::new_status(data::Code::unavailable, "the drop ended"));
  if (!*got) co_return base::make_unexpected(data::new_status(data::Code::unavailable, got->error()));
  auto store = data::StoredFormat::from_bytes(**got);
  if (!store) co_return base::make_unexpected(data::new_status(data::Code::internal, store.error().text));
  co_return std::move(*store);
}

base::Task<data::FormatRead> OwnDragSource::read(std::string mime_type) {
  // These two names must match the ones filtered in open_drop below. It strips the session's own
  // lists from the declaration, so a list type asked for here was offered by the X selection.
  if (mime_type == "text/uri-list" || mime_type == "x-special/gnome-copied-files") {
    co_return co_await selection_->read(std::move(mime_type));
  }
  co_return co_await session_->read(std::move(mime_type));
}

DirectSaveFiles::DirectSaveFiles(std::weak_ptr<platform::xdnd::X11DropSide> side, std::uint32_t source,
                                 base::Executor runtime)
    : side_(std::move(side)), source_(source), runtime_(std::move(runtime)) {
  // A one-time channel joins the two halves: dropped() sends the drop's time into it, and paths()
  // waits on the other end.
  auto [tx, rx] = base::reply_channel<std::uint32_t>();
  drop_.emplace(std::move(tx));
  dropped_.emplace(std::move(rx));
}

DirectSaveFiles::~DirectSaveFiles() {
  // The name is empty unless paths() got as far as making the folder. It is moved into the task,
  // which therefore needs nothing of this object, and a failed removal is ignored.
  if (folder_.empty()) return;
  base::blocking_pool_of(runtime_).submit([folder = std::move(folder_)] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
}

void DirectSaveFiles::dropped(std::uint32_t time) {
  std::lock_guard lock(mu_);
  // Taking the sender out makes a second call do nothing.
  if (drop_) std::exchange(drop_, std::nullopt)->send(time);
}

base::Task<base::Result<std::vector<std::string>, data::Status>> DirectSaveFiles::paths() {
  auto failed = [](std::string text) { return base::make_unexpected(data::new_status(data::Code::unavailable, std::move(text))); };
  std::optional<base::ReplyReceiver<std::uint32_t>> waiting;
  {
    std::lock_guard lock(mu_);
    // The lock covers only this exchange. Held across the wait below, it would block dropped(),
    // which needs the same mutex to end that wait.
    waiting = std::exchange(dropped_, std::nullopt);
  }
  if (!waiting) co_return failed("the saved file was asked for twice");
  auto time = co_await waiting->recv();
  if (!time) co_return failed("the drag ended before its drop");
  auto folder = co_await base::spawn_blocking([]() -> std::optional<std::string> {
    // An unset or empty variable falls back to /tmp. mkdtemp replaces the six X's in place, so
    // `pattern` then holds the real folder's name.
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dropped-XXXXXX";
    // mkdtemp makes the folder 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return pattern;
  });
  if (!folder) co_return failed("no folder for the saved file can be made");
  {
    // Recorded before the source is asked to save, so the destructor also removes the folder when
    // a later step fails.
    std::lock_guard lock(mu_);
    folder_ = *folder;
  }
  auto side = side_.lock();
  if (!side) co_return failed("the drop ended");
  auto [tx, rx] = base::reply_channel<base::Result<std::string, std::string>>();
  side->direct_save(source_, *folder, *time, std::move(tx));
  // Let go before suspending: a strong reference kept in the waiting coroutine could keep the drop
  // side alive and end it off the data thread.
  side.reset();
  auto saved = co_await rx.recv();
  if (!saved) co_return failed("the drop ended");
  if (!*saved) co_return failed(saved->error());
  // What the source saved: the file or folder at the name we gave, or, as
  // archive managers save several members, everything it put beside it.
  auto entries = co_await base::spawn_blocking([folder = *folder, named = **saved] {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // The link itself is examined, not its target, so symbolic links are left out.
      auto kind = it->symlink_status(ec).type();
      if (ec) break;
      if (kind == fs::file_type::regular || kind == fs::file_type::directory) out.push_back(it->path().string());
    }
    // Directory order is unspecified, hence the sort. The rotate then moves only the named entry
    // to the front: a, m, z with m named becomes m, a, z.
    std::sort(out.begin(), out.end());
    if (auto it = std::find(out.begin(), out.end(), named); it != out.end()) std::rotate(out.begin(), it, it + 1);
    return out;
  });
  if (entries.empty()) co_return failed("the drag's source did not save the file");
  co_return entries;
}

X11DropTargets::X11DropTargets(platform::x11data::DataThread& thread, base::Executor runtime)
    : thread_(thread), runtime_(std::move(runtime)) {
  thread_.run_and_wait([this] { side_ = std::make_shared<platform::xdnd::X11DropSide>(thread_); });
}

X11DropTargets::~X11DropTargets() {
  // Targets go before the side, since their open_drop callbacks hold a bare pointer to it. The
  // wait is needed because the task uses this object's members.
  thread_.run_and_wait([this] {
    targets_.clear();
    side_.reset();
  });
}

void X11DropTargets::add(xcb_window_t window, Window setup) {
  thread_.post([this, window, setup = std::move(setup)] {
    auto* side = side_.get();
    std::weak_ptr<platform::xdnd::X11DropSide> weak = side_;
    // The callbacks capture the thread itself, not `this`, because they may still be called after
    // this object is gone.
    auto& thread = thread_;
    auto target = std::make_unique<DropTarget>(DropTarget::Setup{
        .window_id = setup.window_id,
        .events = setup.events,
        .resize_counter = setup.resize_counter,
        .scale = setup.scale,
        .open_drop = [side, weak, runtime = runtime_, own_drag = setup.own_drag](
                         const platform::xdnd::DropOffer& offer) -> base::Result<NativeDrop, std::string> {
          auto source = std::make_shared<XdndDropSource>(weak);
          // The drop and its time callback share one source, so later reads name the newest time.
          NativeDrop drop{side->type_names(offer.types), source,
                          [source](std::uint32_t time) { source->set_time(time); }};
          // A drag of another of our sessions is read from that session:
          // its formats as the session has them, at no X round trip.
          // The session's own file lists name its files on that machine,
          // never here: only the lists its drag serves here count.
          if (auto own = own_drag ? own_drag(offer.source) : std::nullopt) {
            // For example, a session offering text/html, text/plain, text/uri-list and text/html
            // again, with text/plain and text/uri-list on the selection, gives text/html,
            // text/plain, text/uri-list.
            std::vector<std::string> types;
            for (auto& t : own->mime_types) {
              if (t == "text/uri-list" || t == "x-special/gnome-copied-files") continue;
              if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(std::move(t));
            }
            for (const auto& t : drop.mime_types) {
              if (t == "text/uri-list" || t == "x-special/gnome-copied-files") types.push_back(t);
            }
            base::log::debug("desktop_seamless::drop_target::imp", "another session's drag is read from that session",
                             {{"formats", types.size()}});
            drop.mime_types = std::move(types);
            drop.source = std::make_shared<OwnDragSource>(std::move(own->source), source);
          }
          const auto& types = offer.types;
          if (std::find(types.begin(), types.end(), side->atoms().direct_save) != types.end()) {
            // One object serves as the file source and receives the drop's time; the callback's
            // copy keeps it alive too.
            auto files = std::make_shared<DirectSaveFiles>(weak, offer.source, runtime);
            drop.files = files;
            drop.dropped = [files](std::uint32_t time) { files->dropped(time); };
          }
          return drop;
        },
        .file_source = setup.file_source,
        .runtime = runtime_,
        // A drop's answer goes out only while the drop side lives.
        .post_to_engine =
            [&thread, weak](std::function<void()> f) {
              thread.post([weak, f = std::move(f)] {
                if (weak.lock()) f();
              });
            },
        .answer_changed = [&thread, weak, window] {
          thread.post([weak, window] {
            if (auto side = weak.lock()) side->refresh(window);
          });
        },
    });
    // The side gets a bare pointer. Moving the unique_ptr into the map leaves the target's address
    // unchanged.
    side_->add_window(window, target.get());
    targets_[window] = std::move(target);
  });
}

void X11DropTargets::remove(xcb_window_t window) {
  thread_.post([this, window] {
    // Unregistered first, so the side does not keep a pointer to a destroyed target.
    side_->remove_window(window);
    targets_.erase(window);
  });
}

}  // namespace desktop::seamless
