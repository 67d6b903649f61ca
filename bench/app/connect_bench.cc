// The road of one connection on this machine, in one process: the device
// service and the agent with its desktop (the stand-ins, loopback, private
// network namespace), the program's desktop connection task, and the
// application's event loop with its window hosts drawing on the test display
// (lavapipe).
//
// Connect: from the start of the connection (what the controller does on the
// panel's "connect": the event loop is told SessionStarted and the task
// starts) to the agent's text window shown on the screen with its content.
// Median and p99 over repeated connections, split into open (the session
// opened or taken over), join (the participant joined, peer link up),
// handshake (the seamless session announced ready), first frame decoded
// (the first canvases changed) and first present (the text window's pixels
// on the screen as the agent drew them, seen from outside the program by
// the key presses' pixel watch, so that the program's showing the windows
// after it cannot hold up the figure); beside them the present and the
// total to the event loop's first turn that finds the window drawn
// (loop_present, loop_total). The client runs on a WebRTC
// stack of its own, as a real one does; a second row has client and agent
// share one stack (its network thread carries both ends), the two kinds of
// connection taking turns. The decoded stage compares with a bare round trip
// of the first frame's bytes.
//
// Keypress: an XTest key press on the focused text window until its pixels
// on the screen change (the agent drew the key and the frame came back),
// against the same key into a plain X window of this process
// (BM_KeypressLocalWindow: drawn with core X requests by a thread of its
// own, seen by the same pixel watch), and against the bare peer-link round
// trip of the same size: the key's input
// message one way and the agent's answer back, on bare data channels between
// the client's stack and the agent's, each after the same quiet time as a
// key press (a round trip between two stacks costs 0.18 ms back to back and
// 0.55-0.6 ms after 100 ms of quiet, when every thread on the way has to be
// woken from idle). Ratios are of medians, which one retransmission stall
// cannot swing. The press is split into stages, each reported as its median
// and p99: seen (XTest press to the key event in the program's event loop),
// sent (to the input message leaving the client), agent (to the agent
// receiving it), answer (to the agent's frame starting at the client), frame
// (to its end), decode (to the canvases changed), to_loop (to the event loop
// handling that), redraw (to the window's redraw), present (to its present
// submitted) and screen (to the X server reporting the damage that changed
// the pixels). The pixels are watched from a thread and an X connection of
// their own (PixelWatch).
//
// The repeats are found once, in the first benchmark run, on the event loop
// (which runs once per process); the benchmarks report them as manual times.

#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/connection/connection_task.h"
#include "app/connection/service_steps.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/version.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/signin/oidc/testing/no_provider_http.h"
#include "http/connector.h"
#include "platform/gpu/testing/lavapipe.h"
#include "testing/agent/agent.h"
#include "testing/agent/desktop_scene.h"
#include "testing/service/device_service.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/peer/testing/bare_peer.h"
// Xlib last: its macros (None, Bool, True) break other headers.
#include "platform/window/testing/x11_server_view.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ce = app::controller::connection_event;
namespace se = desktop::session::seamless_event;
namespace he = desktop::session::host_event;
namespace ds = desktop::session;
namespace peer = virtualdesktop::peer;
namespace scene = norla::testing::agent;

constexpr const char* kProject = "project-1";
constexpr const char* kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";
// The pixel watch's wake-up of the loop: the driver takes it, the app never
// sees it.
constexpr const char* kWatchWake = "pixel-watch";
constexpr const char* kTextWindowTitle = "Norla text window";
// Connections measured of each kind.
const std::size_t kConnects = bench::bench_size(30, 1);
// Key presses measured.
const std::size_t kKeys = bench::bench_size(100, 4);
// The quiet time before each key press: frames of the last one may still be
// on their way.
constexpr auto kKeySettle = std::chrono::milliseconds(100);

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// When the steps of one connection were done; set from the runtime's threads.
struct Marks {
  std::atomic<Clock::rep> opened{0}, joined{0}, ready{0}, decoded{0};
  static void mark(std::atomic<Clock::rep>& at) {
    Clock::rep none = 0;
    at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
  static Clock::time_point at(const std::atomic<Clock::rep>& a) { return Clock::time_point(Clock::duration(a)); }
};

// When the stages of the key press under way were done: the first of each
// after `arm`, set from any thread.
struct KeyMarks {
  static constexpr std::size_t kStages = 9;
  enum Stage : std::size_t { seen, sent, agent, answer, frame, decode, to_loop, redraw, present };
  std::array<std::atomic<Clock::rep>, kStages> at{};
  std::atomic<bool> armed{false};

  void arm() {
    for (auto& a : at) a = 0;
    armed = true;
  }
  void mark(Stage s) {
    if (armed) Marks::mark(at[s]);
  }
  // Each stage's time from the one before (the first from `pressed`), ms;
  // none when a stage was missed.
  std::optional<std::array<double, kStages>> stages(Clock::time_point pressed) const {
    std::array<double, kStages> out{};
    auto last = pressed;
    for (std::size_t i = 0; i < kStages; ++i) {
      if (at[i] == 0) return std::nullopt;
      const auto t = Marks::at(at[i]);
      out[i] = ms_between(last, t);
      last = t;
    }
    return out;
  }
};

// The stages the session and the agent log: the key's input message leaving
// the client, its arrival at the agent, and the start and end of a frame at
// the client.
class KeyStageLog final : public base::log::Sink {
 public:
  explicit KeyStageLog(std::shared_ptr<KeyMarks> marks) : marks_(std::move(marks)) {}
  static base::log::Filter filter() {
    base::log::Filter f(base::log::Level::warn);
    f.add("desktop_session::input", base::log::Level::debug);
    f.add("desktop_session::frames", base::log::Level::trace);
    f.add("norla_testing::agent", base::log::Level::info);
    return f;
  }
  void write(const base::log::Record& r) override {
    if (r.message == "a frame starts") {
      marks_->mark(KeyMarks::answer);
    } else if (r.message == "a frame ends") {
      marks_->mark(KeyMarks::frame);
    } else if (r.message == "ordered input leaves the client" || r.message == "input received") {
      bool key = false, pressed = false;
      for (const auto& f : r.fields) {
        const auto* text = std::get_if<std::string>(&f.value);
        const auto* flag = std::get_if<bool>(&f.value);
        if (f.key == "kind") key = text && *text == "key";
        if (f.key == "pressed") pressed = flag && *flag;
      }
      if (key && pressed) marks_->mark(r.message == "input received" ? KeyMarks::agent : KeyMarks::sent);
    } else if (r.level >= base::log::Level::warn) {
      std::string fields;
      for (const auto& f : r.fields) {
        if (const auto* text = std::get_if<std::string>(&f.value)) fields += " " + std::string(f.key) + "=" + *text;
      }
      std::fprintf(stderr, "%.*s: %.*s%s\n", static_cast<int>(r.target.size()), r.target.data(),
                   static_cast<int>(r.message.size()), r.message.data(), fields.c_str());
    }
  }

 private:
  std::shared_ptr<KeyMarks> marks_;
};

// The program's steps, noting when the open and the join are done.
class TimedSteps final : public app::connection::ConnectionSteps {
 public:
  TimedSteps(std::shared_ptr<app::connection::ConnectionSteps> inner, std::shared_ptr<Marks> marks)
      : inner_(std::move(inner)), marks_(std::move(marks)) {}
  base::Task<desktop_service::ApiResult<std::string>> open_session() override {
    auto opened = co_await inner_->open_session();
    Marks::mark(marks_->opened);
    co_return opened;
  }
  base::Task<base::Result<ds::Participant, ds::ParticipantError>> join(std::string session_id) override {
    auto joined = co_await inner_->join(std::move(session_id));
    Marks::mark(marks_->joined);
    co_return joined;
  }
  base::Task<base::Result<void, ds::SessionError>> run_session(ds::Participant participant,
                                                               app::connection::SharedCanvases canvases,
                                                               ds::SeamlessEventSink sink,
                                                               base::Receiver<app::connection::HostEvent> host_events)
      override {
    co_return co_await inner_->run_session(std::move(participant), std::move(canvases), std::move(sink),
                                           std::move(host_events));
  }

 private:
  std::shared_ptr<app::connection::ConnectionSteps> inner_;
  std::shared_ptr<Marks> marks_;
};

// The stand-ins and the client's service side, on a runtime of their own.
struct Services {
  Services() : runtime(base::Runtime::Options{.workers = 2}) {
    auto s = peer::NativeStack::start({.use_loopback = true});
    if (!s) throw std::runtime_error(s.error().text);
    stack = *s;
    auto own = peer::NativeStack::start({.use_loopback = true});
    if (!own) throw std::runtime_error(own.error().text);
    client_stack = *own;
    scene::AgentOptions options;
    options.machine_key_seed.fill(7);
    options.desktop.emplace();
    agent = scene::Agent::create(runtime.executor(), stack, std::move(options));
    service = std::make_unique<norla_testing::DeviceService>(agent);
    service->add_standin_machine(kMachine, agent->machine_key());
    auto connector = http::build_http_client(runtime.executor(), {base::Bytes::copy_from(service->ca_pem())}, {},
                                             base::kUserAgent);
    if (!connector) throw std::runtime_error(connector.error().text());
    http = connector->http;
    auto login = std::make_shared<desktop_signin::Login>(
        desktop_signin::OidcProvider("https://id.test", "desktop",
                                      std::make_shared<desktop_signin::testing::NoProviderHttp>()),
        account::v1::AccountClient(http, "https://account.test/"), std::nullopt,
        desktop_signin::SignInState{"refresh", "access", runtime.clock().now() + 24h});
    const auto far = runtime.clock().now() + 24h;
    login->scoped_tokens.entries.emplace(
        kProject, desktop_signin::ScopedTokenCache::Entry{desktop_signin::ScopedToken{"scoped", {}, far}, far});
    api.emplace(http, service->base_url(), login, kProject);
  }
  ~Services() {
    agent->stop();
    service.reset();
    runtime.shutdown(2s);
    http.reset();
    agent.reset();
    stack.reset();
    client_stack.reset();
  }

  std::shared_ptr<peer::NativeStack> stack;         // the agent's
  std::shared_ptr<peer::NativeStack> client_stack;  // the client's own
  base::Runtime runtime;
  std::shared_ptr<scene::Agent> agent;
  std::unique_ptr<norla_testing::DeviceService> service;
  std::shared_ptr<http::HttpClient> http;
  std::optional<desktop_service::NorlaApi> api;
};

// One running connection as the controller holds it.
struct Connection {
  std::shared_ptr<Marks> marks = std::make_shared<Marks>();
  app::controller::SessionKey key{};
  base::Sender<app::controller::HostEvent> host_events;  // to the task
  base::Receiver<app::controller::ConnectionEvent> events;
  Clock::time_point started;
};

Connection start_connection(Services& s, const app::AppProxy& proxy, std::uint8_t serial, bool shared_stack,
                            std::shared_ptr<KeyMarks> key_marks) {
  Connection c;
  c.key.fill(serial);
  auto [events_tx, events_rx] = base::unbounded<app::controller::ConnectionEvent>();
  auto [host_tx, host_rx] = base::unbounded<app::controller::HostEvent>();
  c.events = std::move(events_rx);
  c.host_events = host_tx;
  auto canvases = std::make_shared<ds::CanvasMap>();
  auto inner = std::make_shared<app::connection::ServiceSteps>(
      *s.api, kMachine, norla_testing::DeviceServiceOptions{}.user_id, s.agent->machine_key(),
      app::connection::native_session_services(s.runtime.executor(), shared_stack ? s.stack : s.client_stack,
                                               nullptr));
  auto steps = std::make_shared<TimedSteps>(inner, c.marks);
  app::controller::EventLoopCallback to_loop = [proxy, marks = c.marks, key = c.key, key_marks](
                                                   std::shared_ptr<app::controller::SeamlessEvent> e) {
    if (std::holds_alternative<se::SessionReady>(*e)) Marks::mark(marks->ready);
    if (std::holds_alternative<se::CanvasesChanged>(*e)) {
      Marks::mark(marks->decoded);
      key_marks->mark(KeyMarks::decode);
    }
    (void)proxy.send(app::app_event::SessionEvent{kMachine, key, std::move(e)});
  };
  c.started = Clock::now();
  (void)proxy.send(app::app_event::SessionStarted{kMachine, c.key, host_tx, canvases});
  base::spawn_detached(s.runtime.executor(),
                       app::connection::run_desktop_connection(
                           steps, app::connection::ConnectionChannels{canvases, std::move(to_loop),
                                                                      std::move(events_tx), std::move(host_rx)}));
  return c;
}

struct ConnectSample {
  double open, join, handshake, decoded, present, total;
  // The present and the total to the event loop's turn that found the
  // window drawn.
  double loop_present, loop_total;
};

struct Results {
  std::vector<ConnectSample> connects;         // the client on its own stack
  std::vector<ConnectSample> shared_connects;  // client and agent on one
  std::vector<double> keypress_ms;
  // Per press with every stage seen: the stages of KeyMarks, then screen.
  std::vector<std::array<double, KeyMarks::kStages + 1>> key_stages;
  std::size_t key_message_bytes = 0;
  std::string error;
};

// Watches a window's pixels on the screen from a thread and an X connection
// of its own, so that watching holds up neither the event loop it measures
// nor the X server: the server reports damage to the window, and the watched
// rectangle is read only then, as a person would look at it. It watches
// either for a window's pixels to change (`arm`) or for a window, found by
// its title, to show pixels that pass a check (`arm_shown`): such a window
// counts as shown when its own pixels are, however long the program then
// takes to show the windows after it. A change is timed when its damage
// arrived; a window found already drawn, when it was read. One watch at a
// time.
class PixelWatch {
 public:
  struct Area {
    int x, y, width, height;
  };
  // Whether a read of a window's area shows what was waited for.
  using Check = std::function<bool(XImage&)>;
  // `woken` is called from the watch's thread once the pixels changed (or
  // were shown), or once they have been watched for kGiveUp without it.
  explicit PixelWatch(std::function<void()> woken) : woken_(std::move(woken)) {
    int error_base = 0;
    if (view_.d() && XDamageQueryExtension(d_, &damage_event_, &error_base)) thread_ = std::thread([this] { run(); });
  }
  ~PixelWatch() {
    {
      std::lock_guard lock(mu_);
      state_ = State::stopping;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  PixelWatch(const PixelWatch&) = delete;
  PixelWatch& operator=(const PixelWatch&) = delete;

  // Takes `area` of the window as it is now, then watches for it to change;
  // false when it cannot be read.
  bool arm(::Window w, Area area) {
    std::unique_lock lock(mu_);
    if (!start(State::taking, w, area)) return false;
    cv_.wait(lock, [&] { return state_ != State::taking; });
    return state_ == State::watching;
  }
  // Watches for a viewable window titled `title` (one the window manager
  // lists) whose `area` passes `shown`; false when the watch cannot run.
  bool arm_shown(std::string title, Area area, Check shown) {
    std::lock_guard lock(mu_);
    title_ = std::move(title);
    shown_ = std::move(shown);
    return start(State::finding, 0, area);
  }
  // Whether the watch is still looking since it was armed.
  bool watching() const {
    std::lock_guard lock(mu_);
    return state_ == State::taking || state_ == State::watching || state_ == State::finding;
  }
  // When the pixels were first seen changed (or shown) since the watch was
  // armed.
  std::optional<Clock::time_point> changed_at() const {
    std::lock_guard lock(mu_);
    return changed_at_;
  }

 private:
  enum class State { idle, taking, watching, finding, stopping };

  struct FreeImage {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };
  using Image = std::unique_ptr<XImage, FreeImage>;

  // Under mu_.
  bool start(State state, ::Window w, Area area) {
    if (!thread_.joinable() || state_ == State::stopping) return false;
    window_ = w;
    area_ = area;
    changed_at_.reset();
    armed_at_ = Clock::now();
    state_ = state;
    cv_.notify_all();
    return true;
  }

  // The area of a viewable window; none otherwise.
  Image read(::Window w, Area a) {
    return Image(XGetImage(d_, w, a.x, a.y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                           AllPlanes, ZPixmap));
  }
  static std::vector<char> bytes(const XImage& image) {
    return {image.data, image.data + static_cast<std::size_t>(image.bytes_per_line) * image.height};
  }

  // The window's damage, made on first use: only windows watched since the
  // watch was last armed keep theirs.
  Damage damage(::Window w) {
    for (const auto& [window, damage] : damages_) {
      if (window == w) return damage;
    }
    damages_.emplace_back(w, XDamageCreate(d_, w, XDamageReportNonEmpty));
    return damages_.back().second;
  }
  // Windows that went took their damage with them: the error that
  // destroying it again raises is ignored.
  void forget_damage() {
    for (const auto& [window, damage] : damages_) XDamageDestroy(d_, damage);
    damages_.clear();
  }

  // Whether damage arrived within `wait`, and when. Other events (the
  // window manager's list changing, while a window is looked for) only
  // end the wait.
  std::optional<Clock::time_point> next_damage(std::chrono::milliseconds wait) {
    if (!XPending(d_)) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(wait.count()));
    }
    std::optional<Clock::time_point> at;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == damage_event_ + XDamageNotify && !at) at = Clock::now();
    }
    return at;
  }

  // Looks once, after the wait, for the window `arm_shown` waits for; when
  // it is shown, when (the damage that showed it, or now).
  std::optional<Clock::time_point> look_for_shown(bool first, const std::string& title, const Check& shown,
                                                  Area area) {
    if (first) {
      forget_damage();
      XSelectInput(d_, DefaultRootWindow(d_), PropertyChangeMask);
      root_selected_ = true;
    }
    auto damaged = next_damage(first ? 0ms : kFindPoll);
    for (auto w : view_.stacking()) {
      if (view_.utf8_property(w, "_NET_WM_NAME") != title || !view_.viewable(w)) continue;
      XDamageSubtract(d_, damage(w), 0, 0);
      if (auto image = read(w, area); image && shown(*image)) return damaged ? *damaged : Clock::now();
    }
    return std::nullopt;
  }

  void run() {
    std::vector<char> before;
    std::unique_lock lock(mu_);
    while (state_ != State::stopping) {
      if (state_ == State::idle) {
        cv_.wait(lock, [&] { return state_ != State::idle; });
        continue;
      }
      const State state = state_;
      const ::Window w = window_;
      const Area area = area_;
      const auto armed_at = armed_at_;
      const bool first = armed_at != looked_since_;
      looked_since_ = armed_at;
      const std::string title = state == State::finding ? title_ : std::string();
      const Check shown = state == State::finding ? shown_ : Check();
      lock.unlock();
      Image pixels;
      std::optional<Clock::time_point> damaged;
      if (state == State::taking) {
        // A change is watched for as before any window was looked for.
        if (root_selected_) XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
        root_selected_ = false;
        if (damages_.size() != 1 || damages_.front().first != w) forget_damage();
        XDamageSubtract(d_, damage(w), 0, 0);
        XSync(d_, False);
        (void)next_damage(0ms);
        pixels = read(w, area);
      } else if (state == State::finding) {
        damaged = look_for_shown(first, title, shown, area);
      } else if ((damaged = next_damage(5ms))) {
        XDamageSubtract(d_, damage(w), 0, 0);
        pixels = read(w, area);
      }
      lock.lock();
      if (state_ != state || armed_at_ != armed_at) continue;
      if (state == State::taking) {
        state_ = pixels ? State::watching : State::idle;
        if (pixels) before = bytes(*pixels);
        cv_.notify_all();
        continue;
      }
      const bool seen = state == State::finding ? damaged.has_value() : pixels && bytes(*pixels) != before;
      if (seen || Clock::now() - armed_at > kGiveUp) {
        if (seen) changed_at_ = damaged;
        state_ = State::idle;
        lock.unlock();
        woken_();
        lock.lock();
      }
    }
    lock.unlock();
    forget_damage();
  }

  static constexpr auto kGiveUp = 30s;
  // How often a window that is looked for is looked for again without an
  // event from the X server.
  static constexpr auto kFindPoll = 2ms;
  platform::window::testing::X11ServerView view_;
  Display* const d_ = view_.d();
  const std::function<void()> woken_;
  int damage_event_ = 0;
  std::vector<std::pair<::Window, Damage>> damages_;  // the watch's thread's
  Clock::time_point looked_since_;                    // the watch's thread's
  bool root_selected_ = false;                        // the watch's thread's
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::idle;
  ::Window window_ = 0;
  Area area_{};
  std::string title_;
  Check shown_;
  Clock::time_point armed_at_;
  std::optional<Clock::time_point> changed_at_;
  std::thread thread_;
};

bool near(std::array<std::uint8_t, 3> got, std::uint32_t rgba) {
  for (int i = 0; i < 3; ++i) {
    int want = static_cast<int>((rgba >> (24 - 8 * i)) & 0xFF);
    if (std::abs(static_cast<int>(got[i]) - want) > 12) return false;
  }
  return true;
}

// The text window's frame colour at the border and paper inside: the
// agent's drawing. `pixel(x, y)` is the red, green and blue of the window's
// pixel there.
template <class Pixel>
bool text_window_drawn(Pixel pixel) {
  return near(pixel(1, 1), 0x4060A0FF) && near(pixel(240, 190), 0xF8F8F0FF);
}

// The text window, whole, and the part of it typing changes.
constexpr PixelWatch::Area kTextWindowArea{0, 0, 480, 200};
constexpr PixelWatch::Area kTextArea{4, 4, 472, 192};

bool text_window_drawn(XImage& image) {
  return text_window_drawn([&](int x, int y) {
    const unsigned long p = XGetPixel(&image, x, y);
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                       static_cast<std::uint8_t>(p)};
  });
}

// Drives the event loop through the repeats: connect, wait for the
// presented text window, leave; then, on one last connection, key presses.
class Driver {
 public:
  Driver(app::App& app, Services& s, platform::window::testing::X11ServerView& x, std::size_t connects,
         std::size_t keys, Results& out)
      : app_(app), s_(s), x_(x), connects_(connects), keys_(keys), out_(out) {}

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) { app_.new_events(loop, cause); }
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId w, platform::window::WindowEvent e) {
    auto* key = std::get_if<platform::window::KeyEvent>(&e);
    if (key && key->pressed) key_marks_->mark(KeyMarks::seen);
    // A redraw is the key's once its canvases reached the loop.
    const bool redraw = std::holds_alternative<platform::window::event::RedrawRequested>(e) &&
                        key_marks_->at[KeyMarks::to_loop] != 0;
    if (redraw) key_marks_->mark(KeyMarks::redraw);
    app_.window_event(loop, w, std::move(e));
    if (redraw) key_marks_->mark(KeyMarks::present);
  }
  void user_event(platform::ActiveEventLoop& loop, app::AppEvent e) {
    if (auto* wake = std::get_if<app::app_event::SessionEnded>(&e); wake && wake->machine_id == kWatchWake) return;
    if (auto* session = std::get_if<app::app_event::SessionEvent>(&e);
        session && std::holds_alternative<se::CanvasesChanged>(*session->event)) {
      key_marks_->mark(KeyMarks::to_loop);
    }
    app_.user_event(loop, std::move(e));
  }
  void about_to_wait(platform::ActiveEventLoop& loop) {
    app_.about_to_wait(loop);
    if (Clock::now() > deadline_) fail("the repeats did not finish in time");
    if (!out_.error.empty() || step()) {
      loop.exit();
      return;
    }
    // While a key press is on its way the loop sleeps in the window system
    // as the program's does, so that its stages are the program's own; the
    // pixel watch wakes it. Otherwise the driver looks at the screen again
    // soon, leaving the cores to the session meanwhile.
    if (phase_ == Phase::typed) {
      loop.set_control_flow(platform::ControlFlow::wait);
      return;
    }
    loop.set_control_flow(platform::ControlFlow::poll);
    std::this_thread::sleep_for(200us);
  }

 private:
  enum class Phase { gone, connecting, leaving, activating, settling, typed, done };

  void fail(std::string why) {
    if (out_.error.empty()) out_.error = std::move(why);
  }

  // The size of the key's input message as the agent received it.
  std::size_t key_message_bytes() const {
    const auto record = s_.agent->desktop()->record();
    for (auto it = record.input.rbegin(); it != record.input.rend(); ++it) {
      if (it->message.key()) return it->message.encode().size();
    }
    return 0;
  }

  std::size_t connected() const { return out_.connects.size() + out_.shared_connects.size(); }

  ::Window text_window() const {
    for (auto w : x_.stacking()) {
      if (x_.utf8_property(w, "_NET_WM_NAME") == kTextWindowTitle && x_.viewable(w)) return w;
    }
    return 0;
  }

  // The text window as the event loop's turn finds it, read through the
  // driver's connection.
  bool drawn(::Window w) const {
    return text_window_drawn([&](int x, int y) { return x_.pixel(w, x, y); });
  }

  // The connection's reports; false once it ended (or failed).
  bool still_running() {
    while (auto e = connection_->events.try_recv()) {
      if (auto* f = std::get_if<ce::Failed>(&*e)) fail("the connection failed: " + f->error.report);
      if (std::holds_alternative<ce::Failed>(*e) || std::holds_alternative<ce::Ended>(*e)) return false;
    }
    return true;
  }


  void press(KeySym sym) {
    KeyCode code = XKeysymToKeycode(x_.d(), sym);
    key_marks_->arm();
    pressed_at_ = Clock::now();
    XTestFakeKeyEvent(x_.d(), code, True, 0);
    XTestFakeKeyEvent(x_.d(), code, False, 0);
    XFlush(x_.d());
  }

  // One step of the state machine; true when everything is done.
  bool step() {
    switch (phase_) {
      case Phase::gone:
        if (text_window()) return false;
        // The kinds take turns; the last connection, which the keys use,
        // has the client on its own stack.
        shared_stack_ = connected() % 2 == 0;
        if (!watch_.arm_shown(kTextWindowTitle, kTextWindowArea,
                              [](XImage& image) { return text_window_drawn(image); })) {
          fail("the screen cannot be read");
          return false;
        }
        loop_saw_drawn_.reset();
        connection_.emplace(start_connection(s_, app_.proxy(), ++serial_, shared_stack_, key_marks_));
        phase_ = Phase::connecting;
        return false;
      case Phase::connecting: {
        if (!still_running()) return true;
        // The first loop turn that finds the window drawn: the program's
        // own view, behind the screen by whatever the loop did in between
        // (such as showing the windows after it).
        if (!loop_saw_drawn_) {
          window_ = text_window();
          if (window_ && drawn(window_)) loop_saw_drawn_ = Clock::now();
        }
        if (!loop_saw_drawn_ || watch_.watching()) return false;
        const auto shown = watch_.changed_at();
        if (!shown) {
          fail("the text window was not seen drawn on the screen");
          return false;
        }
        const auto presented = *shown, seen = *loop_saw_drawn_;
        const Marks& m = *connection_->marks;
        const auto t0 = connection_->started;
        const auto opened = Marks::at(m.opened), joined = Marks::at(m.joined), ready = Marks::at(m.ready),
                   decoded = Marks::at(m.decoded);
        (shared_stack_ ? out_.shared_connects : out_.connects)
            .push_back({ms_between(t0, opened), ms_between(opened, joined), ms_between(joined, ready),
                        ms_between(ready, decoded), ms_between(decoded, presented), ms_between(t0, presented),
                        ms_between(decoded, seen), ms_between(t0, seen)});
        if (connected() < 2 * connects_) {
          (void)connection_->host_events.send_now(he::Leave{});
          phase_ = Phase::leaving;
        } else {
          // The stages' log, for the key presses only: the connections run
          // without one, as before.
          base::log::install(std::make_shared<KeyStageLog>(key_marks_), KeyStageLog::filter());
          std::string activate = "xdotool windowactivate --sync " + std::to_string(window_) + " >/dev/null 2>&1";
          if (std::system(activate.c_str()) != 0) fail("the text window could not be activated");
          phase_ = Phase::activating;
        }
        return false;
      }
      case Phase::leaving:
        if (still_running()) return false;
        (void)app_.proxy().send(app::app_event::SessionEnded{kMachine, connection_->key});
        phase_ = Phase::gone;
        return false;
      case Phase::activating: {
        auto active = x_.cardinals(DefaultRootWindow(x_.d()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (active.empty() || active[0] != window_) return false;
        settled_at_ = Clock::now();
        phase_ = Phase::settling;
        return false;
      }
      case Phase::settling:
        // Frames of the last key may still be on their way: start from a
        // quiet screen.
        if (Clock::now() - settled_at_ < kKeySettle) return false;
        if (out_.keypress_ms.size() >= keys_) {
          (void)connection_->host_events.send_now(he::Leave{});
          phase_ = Phase::done;
          return false;
        }
        if (!watch_.arm(window_, kTextArea)) {
          fail("the text window's pixels cannot be read");
          return false;
        }
        press(out_.keypress_ms.size() % 2 == 0 ? XK_a : XK_BackSpace);
        phase_ = Phase::typed;
        return false;
      case Phase::typed: {
        // Once the watch has stopped, what it saw no longer changes.
        if (watch_.watching()) return false;
        const auto changed = watch_.changed_at();
        if (!changed) {
          fail("a key press did not change the window");
          return false;
        }
        const auto now = *changed;
        out_.keypress_ms.push_back(ms_between(pressed_at_, now));
        key_marks_->armed = false;
        if (auto stages = key_marks_->stages(pressed_at_)) {
          std::array<double, KeyMarks::kStages + 1> row{};
          std::copy(stages->begin(), stages->end(), row.begin());
          row[KeyMarks::kStages] = ms_between(Marks::at(key_marks_->at[KeyMarks::present]), now);
          out_.key_stages.push_back(row);
        }
        settled_at_ = now;
        phase_ = Phase::settling;
        return false;
      }
      case Phase::done:
        if (still_running()) return false;
        (void)app_.proxy().send(app::app_event::SessionEnded{kMachine, connection_->key});
        out_.key_message_bytes = key_message_bytes();
        return true;
    }
    return true;
  }

  app::App& app_;
  Services& s_;
  platform::window::testing::X11ServerView& x_;
  const std::size_t connects_, keys_;
  Results& out_;
  Phase phase_ = Phase::gone;
  std::optional<Connection> connection_;
  std::uint8_t serial_ = 0;
  bool shared_stack_ = false;
  ::Window window_ = 0;
  PixelWatch watch_{[proxy = app_.proxy()] { (void)proxy.send(app::app_event::SessionEnded{kWatchWake, {}}); }};
  std::optional<Clock::time_point> loop_saw_drawn_;
  Clock::time_point pressed_at_, settled_at_;
  Clock::time_point deadline_ = Clock::now() + 300s;
  std::shared_ptr<KeyMarks> key_marks_ = std::make_shared<KeyMarks>();
};

Services& services() {
  static Services s;
  return s;
}

// Windows come and go while the driver reads the stacking list: a request
// about one that is gone fails, and reads as an empty answer.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Runs every repeat once, on this (the main) thread.
const Results& results() {
  static const Results r = [] {
    Results out;
    platform::gpu::testing::use_lavapipe();
    XSetErrorHandler(ignore_x_errors);
    platform::window::testing::X11ServerView x;
    if (!x.d()) {
      out.error = "no X display";
      return out;
    }
    auto& s = services();
    app::AppEventLoop loop;
    app::App app(app::Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt);
    auto snapshot = std::make_unique<app::controller::StateSnapshot>();
    snapshot->machines.emplace();
    app::controller::MachineEntry m;
    m.id = kMachine;
    m.name = "Stand-in machine";
    snapshot->machines->push_back(std::move(m));
    (void)app.proxy().send(app::app_event::StateChanged{std::move(snapshot)});
    Driver driver(app, s, x, kConnects, kKeys, out);
    loop.run(driver);
    base::log::uninstall();
    return out;
  }();
  return r;
}

void report_connects(benchmark::State& state, const std::vector<ConnectSample> Results::*kind) {
  const Results& r = results();
  const auto& connects = r.*kind;
  if (!r.error.empty() || connects.empty()) {
    state.SkipWithError(r.error.empty() ? "no connection was measured" : r.error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(connects[i++ % connects.size()].total / 1e3);
  auto report = [&](const char* name, double ConnectSample::*field) {
    std::vector<double> v;
    for (const auto& c : connects) v.push_back(c.*field);
    state.counters[std::string(name) + "_ms_p50"] = percentile(v, 0.5);
    state.counters[std::string(name) + "_ms_p99"] = percentile(v, 0.99);
  };
  report("total", &ConnectSample::total);
  report("open", &ConnectSample::open);
  report("join", &ConnectSample::join);
  report("handshake", &ConnectSample::handshake);
  report("decoded", &ConnectSample::decoded);
  report("present", &ConnectSample::present);
  report("loop_present", &ConnectSample::loop_present);
  report("loop_total", &ConnectSample::loop_total);
}

void BM_ConnectToFirstPresent(benchmark::State& state) { report_connects(state, &Results::connects); }
BENCHMARK(BM_ConnectToFirstPresent)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kConnects));

void BM_ConnectToFirstPresentSharedStack(benchmark::State& state) {
  report_connects(state, &Results::shared_connects);
}
BENCHMARK(BM_ConnectToFirstPresentSharedStack)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kConnects));

// The same key presses into a plain X window of this process, as a local
// program would take them: a thread of its own reads the window's events
// and answers each key press by filling a square in the next colour, and
// the same pixel watch times the change. What the X server, the screen read
// and a wake-up cost without the session.
struct LocalKeys {
  std::vector<double> ms;
  std::string error;
};

const LocalKeys& local_window_keys() {
  static const LocalKeys r = [] {
    LocalKeys out;
    Display* d = XOpenDisplay(nullptr);
    platform::window::testing::X11ServerView x;
    if (!d || !x.d()) {
      out.error = "no X display";
      if (d) XCloseDisplay(d);
      return out;
    }
    const int screen = DefaultScreen(d);
    const ::Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 100, 100, 480, 200, 0,
                                           BlackPixel(d, screen), WhitePixel(d, screen));
    XStoreName(d, w, "Norla local key window");
    XSelectInput(d, w, KeyPressMask | ExposureMask);
    XMapWindow(d, w);
    XFlush(d);
    const Atom stop = XInternAtom(d, "NORLA_LOCAL_KEYS_STOP", False);
    std::thread painter([d, w, stop] {
      const GC gc = XCreateGC(d, w, 0, nullptr);
      unsigned long colour = 0x203040;
      for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == stop) break;
        if (e.type != KeyPress) continue;
        colour ^= 0xFFFFFF;
        XSetForeground(d, gc, colour);
        XFillRectangle(d, w, gc, 20, 20, 60, 60);
        XFlush(d);
      }
      XFreeGC(d, gc);
    });
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    {
      PixelWatch watch([&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_all();
      });
      std::string activate = "xdotool windowactivate --sync " + std::to_string(w) + " >/dev/null 2>&1";
      if (std::system(activate.c_str()) != 0) out.error = "the local window could not be activated";
      for (std::size_t i = 0; out.error.empty() && i < kKeys; ++i) {
        std::this_thread::sleep_for(kKeySettle);
        {
          std::lock_guard lock(mu);
          woken = false;
        }
        if (!watch.arm(w, kTextArea)) {
          out.error = "the local window's pixels cannot be read";
          break;
        }
        const KeyCode code = XKeysymToKeycode(x.d(), XK_a);
        const auto pressed = Clock::now();
        XTestFakeKeyEvent(x.d(), code, True, 0);
        XTestFakeKeyEvent(x.d(), code, False, 0);
        XFlush(x.d());
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return woken; });
        lock.unlock();
        const auto changed = watch.changed_at();
        if (!changed) {
          out.error = "a key press did not change the local window";
          break;
        }
        out.ms.push_back(ms_between(pressed, *changed));
      }
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = stop;
    e.xclient.format = 32;
    XSendEvent(x.d(), w, False, NoEventMask, &e);
    XFlush(x.d());
    painter.join();
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return out;
  }();
  return r;
}

// Key presses measured before the run, as its manual times with their
// median and p99; false (the case skipped) when none was measured.
bool report_key_presses(benchmark::State& state, const std::string& error, const std::vector<double>& ms) {
  if (!error.empty() || ms.empty()) {
    state.SkipWithError(error.empty() ? "no key press was measured" : error.c_str());
    for (auto _ : state) {
    }
    return false;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(ms[i++ % ms.size()] / 1e3);
  state.counters["ms_p50"] = percentile(ms, 0.5);
  state.counters["ms_p99"] = percentile(ms, 0.99);
  return true;
}

void BM_KeypressLocalWindow(benchmark::State& state) {
  const LocalKeys& r = local_window_keys();
  report_key_presses(state, r.error, r.ms);
}

void BM_KeypressToPixels(benchmark::State& state) {
  const Results& r = results();
  if (!report_key_presses(state, r.error, r.keypress_ms)) return;
  state.counters["repeats"] = static_cast<double>(r.keypress_ms.size());
  // The goal is a margin over a local program's key, not a ratio.
  if (const auto& local = local_window_keys(); local.error.empty() && !local.ms.empty()) {
    state.counters["ms_p50_over_local"] = percentile(r.keypress_ms, 0.5) - percentile(local.ms, 0.5);
  }
  static constexpr std::array<const char*, KeyMarks::kStages + 1> kNames{
      "seen", "sent", "agent", "answer", "frame", "decode", "to_loop", "redraw", "present", "screen"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    std::vector<double> v;
    for (const auto& row : r.key_stages) v.push_back(row[i]);
    state.counters[std::string(kNames[i]) + "_ms_p50"] = percentile(v, 0.5);
    state.counters[std::string(kNames[i]) + "_ms_p99"] = percentile(v, 0.99);
  }
  state.counters["staged"] = static_cast<double>(r.key_stages.size());
}
BENCHMARK(BM_KeypressToPixels)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kKeys));
BENCHMARK(BM_KeypressLocalWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kKeys));

std::size_t draw_bytes(const scene::SceneFrame& frame) {
  std::size_t n = 0;
  for (const auto& d : frame.draws) n += d.draw.encode().size();
  return n;
}

// What the agent sends back for a key: the changed part of the text window
// (the character and the caret).
std::size_t key_frame_bytes() {
  return draw_bytes(scene::DesktopScene::text_frame(1, "", "a", scene::AskedEncodings::all()));
}

// The first frame of a connection: every window in full.
std::size_t first_frame_bytes() {
  return draw_bytes(scene::DesktopScene::shared()->full_frame(
      std::array<std::uint64_t, 3>{scene::kTextWindowId, scene::kGalleryWindowId, scene::kMenuWindowId},
      scene::AskedEncodings::all(), ""));
}

// How the bare round trips are made: on one stack or between the client's
// and the agent's, and how long each waits before it starts.
struct BareSetup {
  bool two_stacks = false;
  std::chrono::milliseconds quiet{0};
};

// `request` bytes one way, `answer` bytes back in messages of the
// transport's largest lane message, on bare channels.
void bare_round_trip(benchmark::State& state, std::size_t request, std::size_t answer, BareSetup setup) {
  std::vector<peer::testing::BarePeer::ChannelSpec> channels(2);
  channels[0].label = "input";
  channels[1].label = "frames";
  auto& s = services();
  auto pair = setup.two_stacks ? peer::testing::connect_bare_pair(*s.client_stack, *s.stack, channels, 30s)
                               : peer::testing::connect_bare_pair(*s.stack, channels, 30s);
  if (!pair) {
    state.SkipWithError("no bare peer connection");
    for (auto _ : state) {
    }
    return;
  }
  pair->offerer->count_only("frames");
  const std::vector<std::uint8_t> key(request, 0x5a);
  std::vector<double> ms;
  for (auto _ : state) {
    if (setup.quiet.count() > 0) std::this_thread::sleep_for(setup.quiet);
    const auto start = Clock::now();
    pair->offerer->send("input", key, true);
    if (!pair->answerer->next_message("input", 10s)) {
      state.SkipWithError("the key did not arrive");
      break;
    }
    // The answer in messages of the transport's largest lane message.
    pair->answerer->pump("frames", peer::kMaxLaneMessage, answer);
    if (!pair->offerer->wait_received_bytes("frames", answer, 10s)) {
      state.SkipWithError("the frame did not arrive");
      break;
    }
    const double t = ms_between(start, Clock::now());
    ms.push_back(t);
    state.SetIterationTime(t / 1e3);
  }
  state.counters["ms_p50"] = percentile(ms, 0.5);
  state.counters["ms_p99"] = percentile(ms, 0.99);
  state.counters["request_bytes"] = static_cast<double>(request);
  state.counters["answer_bytes"] = static_cast<double>(answer);
}

void BM_BarePeerRoundTrip(benchmark::State& state) {
  bare_round_trip(state, std::max<std::size_t>(results().key_message_bytes, 1), key_frame_bytes(),
                  BareSetup{true, kKeySettle});
}
BENCHMARK(BM_BarePeerRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kKeys));  // as many as the key presses, for the ratio

void BM_BareFirstFrameRoundTrip(benchmark::State& state) {
  bare_round_trip(state, 1, first_frame_bytes(), BareSetup{});
}
BENCHMARK(BM_BareFirstFrameRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<benchmark::IterationCount>(kConnects));

}  // namespace

NORLA_BENCH_COUNTER_RATIO("BM_KeypressToPixels", "ms_p50", "BM_BarePeerRoundTrip", "ms_p50");
NORLA_BENCH_COUNTER_RATIO("BM_KeypressToPixels", "ms_p50", "BM_KeypressLocalWindow", "ms_p50");
NORLA_BENCH_COUNTER_RATIO("BM_ConnectToFirstPresent", "decoded_ms_p50", "BM_BareFirstFrameRoundTrip", "ms_p50");
NORLA_BENCH_COUNTER_RATIO("BM_ConnectToFirstPresentSharedStack", "decoded_ms_p50", "BM_BareFirstFrameRoundTrip",
                          "ms_p50");
NORLA_BENCH_MAIN();
