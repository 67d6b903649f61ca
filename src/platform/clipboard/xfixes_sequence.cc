/*
 * Counts changes of the X11 clipboard's owner on a private display connection.
 * `watch_x11_clipboard` opens the display, subscribes to the notifications and hands the
 * connection and an eventfd to `XFixesSequence`, which owns both from then on. Its thread sleeps
 * in `poll` on the two descriptors and raises an atomic counter that readers load without a lock.
 */
#include "platform/clipboard/xfixes_sequence.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/thread_name.h"

namespace platform::clipboard {

namespace {

class XFixesSequence final : public ClipboardSequence {
 public:
  XFixesSequence(Display* d, int event_base, int stop_fd)
      : d_(d), event_base_(event_base), stop_fd_(stop_fd), thread_([this] { run(); }) {}
  ~XFixesSequence() override {
    // A non-zero write makes the eventfd readable and wakes the `poll`. The join must come before
    // the close calls, because the thread uses both the display and the descriptor.
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    XCloseDisplay(d_);
  }
  std::uint64_t sequence() const override { return sequence_.load(std::memory_order_acquire); }

 private:
  void run() {
    base::set_thread_name("clipboard-watch");
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      // Emptied before sleeping: Xlib may already have read events from the socket into its own
      // queue, as the earlier `XSync` can, and `poll` would not wake for those.
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        // Extension event numbers are assigned by the server, so the type is relative to the base
        // it reported.
        if (e.type == event_base_ + XFixesSelectionNotify) {
          sequence_.fetch_add(1, std::memory_order_acq_rel);
        }
      }
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;  // the server went away
    }
  }

  Display* d_;
  int event_base_;
  int stop_fd_;
  // Starts at 1 because 0 tells readers that there is no counter.
  std::atomic<std::uint64_t> sequence_{1};
  std::thread thread_;  // last: it reads the members above
};

}  // namespace

base::Result<std::unique_ptr<ClipboardSequence>, std::string> watch_x11_clipboard() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return base::make_unexpected(std::string("the clipboard cannot be watched: no display"));
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    XCloseDisplay(d);
    return base::make_unexpected(std::string("the clipboard cannot be watched: no XFixes"));
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    XCloseDisplay(d);
    return base::make_unexpected(std::string("the clipboard cannot be watched: no eventfd"));
  }
  // The last two masks also count an owner that vanishes, by its window being destroyed or its
  // client closing, without a new owner taking over.
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Selected before the thread starts, so no change after this call is missed.
  XSync(d, False);
  return std::unique_ptr<ClipboardSequence>(std::make_unique<XFixesSequence>(d, event_base, stop_fd));
}

}  // namespace platform::clipboard
