/*
 * Runs a private X connection on one thread that sleeps in poll on two descriptors, the X socket
 * and an eventfd. Other threads put jobs in a list under a mutex and write to the eventfd to wake
 * the loop, which then runs jobs, due timers and events in that order. Handlers and timers have no
 * lock, so they belong to the data thread alone. Once the stop flag is set, new jobs are dropped.
 */
#include "platform/x11data/data_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

#include "base/thread_name.h"

namespace platform::x11data {

namespace {

base::Result<std::unique_ptr<DataThread>, std::string> open_failure(std::string why) {
  return base::make_unexpected("the X data connection cannot be opened: " + std::move(why));
}

}  // namespace

base::Result<std::unique_ptr<DataThread>, std::string> DataThread::start(const std::string& display) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  // A failed xcb_connect still returns a connection object, in an error state, which has to be
  // released by xcb_disconnect.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return open_failure("no display");
  }
  // This reply belongs to xcb's own cache and must not be freed, unlike the version reply below.
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!fixes || !fixes->present) {
    xcb_disconnect(c);
    return open_failure("no XFixes");
  }
  // XFixes answers selection events only to a client that named its version.
  xcb_xfixes_query_version_reply_t* version =
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
  if (!version) {
    xcb_disconnect(c);
    return open_failure("no XFixes");
  }
  std::free(version);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    xcb_disconnect(c);
    return open_failure("no eventfd");
  }
  return std::unique_ptr<DataThread>(new DataThread(c, screen, wake_fd));
}

DataThread::DataThread(xcb_connection_t* c, int screen, int wake_fd) : c_(c), wake_fd_(wake_fd) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  xfixes_event_base_ = xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event;
  // Request length counts 4-byte units, header included.
  std::size_t max_request = xcb_get_maximum_request_length(c_) * 4u;
  // With 65535 units a request holds 262140 bytes; less 64 for the header that leaves 262076.
  // Larger limits are cut to 262144.
  max_property_bytes_ = std::min<std::size_t>(max_request > 64 ? max_request - 64 : 0, 256 * 1024);
  window_ = xcb_generate_id(c_);
  std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The window is never mapped; it only has to own selections and carry properties. Its event mask
  // is set at creation, so no property change is missed.
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  atoms_ = std::make_unique<Atoms>(c_, AtomBudget::process());
  xcb_flush(c_);
  // Started last, so the loop finds the window, the atoms and the limits already in place without
  // a lock.
  thread_ = std::thread([this] { run(); });
}

// Must run on another thread, since the data thread cannot join itself. Remaining jobs and timers
// are destroyed while the connection is still open.
DataThread::~DataThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  jobs_.clear();
  timers_.clear();
  xcb_destroy_window(c_, window_);
  xcb_disconnect(c_);
  ::close(wake_fd_);
}

void DataThread::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void DataThread::add_handler(EventHandler* handler) { handlers_.push_back(handler); }

void DataThread::remove_handler(EventHandler* handler) {
  std::erase(handlers_, handler);
}

DataThread::TimerId DataThread::run_at(Clock::time_point at, std::function<void()> job) {
  TimerId id = next_timer_++;
  // The id in the key keeps timers of equal time apart and fires them in order of creation. Ids
  // start at 1, so 0 can stand for no timer.
  timers_.emplace(std::pair{at, id}, std::move(job));
  timer_index_.emplace(id, at);
  return id;
}

void DataThread::cancel_timer(TimerId id) {
  auto it = timer_index_.find(id);
  if (it == timer_index_.end()) return;
  timers_.erase({it->second, id});
  timer_index_.erase(it);
}

void DataThread::run_jobs() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mu_);
    // Jobs run outside the lock, so a job may post another; that one waits for the next turn of
    // the loop.
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

void DataThread::run_due_timers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // The timer leaves both maps before its callback runs, so the callback may set timers or
    // cancel any id, its own included.
    auto node = timers_.extract(timers_.begin());
    timer_index_.erase(node.key().second);
    node.mapped()();
  }
}

int DataThread::poll_timeout_ms() const {
  if (timers_.empty()) return -1;
  auto left = timers_.begin()->first.first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: 2.4 ms left becomes 3, otherwise poll would return early and the loop would spin
  // until the timer is due.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void DataThread::dispatch(const xcb_generic_event_t& event) {
  // A handler may remove itself or others while it runs.
  std::vector<EventHandler*> handlers = handlers_;
  for (EventHandler* h : handlers) {
    // A handler removed by an earlier one may already be destroyed, so its pointer is looked up
    // before use.
    if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) continue;
    h->on_event(event);
  }
}

void DataThread::run() {
  base::set_thread_name("marquen-x11-data");
  thread_id_.store(std::this_thread::get_id());
  pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    run_jobs();
    run_due_timers();
    // Drain last: jobs and timers may have made round trips that queued
    // events without the socket becoming readable again.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      dispatch(*e);
      std::free(e);
    }
    if (xcb_connection_has_error(c_)) {
      alive_.store(false, std::memory_order_release);
      break;
    }
    xcb_flush(c_);
    // Flushing can itself read events into xcb's queue, where poll would not notice them.
    if (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
      dispatch(*e);
      std::free(e);
      continue;
    }
    if (::poll(fds, 2, poll_timeout_ms()) < 0) continue;
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd's counter, however many posts added to it, so the next poll can
      // sleep again.
      std::uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
  }
  // Jobs that captured handler state must not run after the handlers went.
  std::lock_guard lock(mu_);
  stopping_ = true;
}

}  // namespace platform::x11data
