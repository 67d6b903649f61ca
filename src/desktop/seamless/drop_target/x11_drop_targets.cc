#include "desktop/seamless/drop_target/x11_drop_targets.h"

#include <future>

#include "base/oneshot.h"

namespace desktop::seamless {

base::Task<data::FormatRead> XdndDropSource::read(std::string mime_type) {
  auto [tx, rx] = base::reply_channel<platform::xdnd::DropRead>();
  // A read after the drop side went is answered by the dropped sender.
  if (auto side = side_.lock()) side->read(std::move(mime_type), XCB_CURRENT_TIME, std::move(tx));
  auto got = co_await rx.recv();
  if (!got) co_return base::make_unexpected(data::new_status(data::Code::unavailable, "the drop ended"));
  if (!*got) co_return base::make_unexpected(data::new_status(data::Code::unavailable, got->error()));
  auto store = data::StoredFormat::from_bytes(**got);
  if (!store) co_return base::make_unexpected(data::new_status(data::Code::internal, store.error().text));
  co_return std::move(*store);
}

X11DropTargets::X11DropTargets(platform::x11data::DataThread& thread, base::Executor runtime)
    : thread_(thread), runtime_(std::move(runtime)) {
  thread_.run_and_wait([this] { side_ = std::make_shared<platform::xdnd::X11DropSide>(thread_); });
}

X11DropTargets::~X11DropTargets() {
  thread_.run_and_wait([this] {
    targets_.clear();
    side_.reset();
  });
}

void X11DropTargets::add(xcb_window_t window, Window setup) {
  thread_.post([this, window, setup = std::move(setup)] {
    auto* side = side_.get();
    std::weak_ptr<platform::xdnd::X11DropSide> weak = side_;
    auto& thread = thread_;
    auto target = std::make_unique<DropTarget>(DropTarget::Setup{
        .window_id = setup.window_id,
        .events = setup.events,
        .resize_counter = setup.resize_counter,
        .open_drop = [side, weak](const platform::xdnd::DropOffer& offer) -> base::Result<NativeDrop, std::string> {
          return NativeDrop{side->type_names(offer.types), std::make_shared<XdndDropSource>(weak)};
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
    side_->add_window(window, target.get());
    targets_[window] = std::move(target);
  });
}

void X11DropTargets::remove(xcb_window_t window) {
  thread_.post([this, window] {
    side_->remove_window(window);
    targets_.erase(window);
  });
}

}  // namespace desktop::seamless
