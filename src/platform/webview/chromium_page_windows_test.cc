#include "platform/webview/chromium_page_windows.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

#include "base/testing/log_capture.h"
#include "platform/window/x11_desktop.h"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace platform::webview;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWindowClass = "NorlaPageWindowTest";

// A page that keeps what it is called with and answers like the real ones.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
// The served policy allows inline scripts but not eval.
try { eval('1'); window.evalAllowed = true; } catch (e) { window.evalAllowed = false; }
window.marquen = {
  show(s) { window.shown = (window.shown || []).concat([s]); },
  ping(x) { window.pinged = (window.pinged || []).concat([x]); },
  revealed() { window.revealCount = (window.revealCount || 0) + 1; },
};
window.ipc.postMessage(JSON.stringify({type: 'ready', surface: document.documentElement.dataset.surface || ''}));
</script></body></html>)";

class TestDocuments final : public DocumentSource {
 public:
  std::optional<PageDocument> find(std::string_view name) const override {
    if (name != "island.html" && name != "terminal.html" && name != "panel.html") return std::nullopt;
    return PageDocument{kPage, "text/html; charset=utf-8"};
  }
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<PageWindowId, std::string>> messages;
  std::vector<std::string> opened;

  PageMessageSink sink() {
    return [this](PageWindowId w, std::string text) {
      std::lock_guard lock(mu);
      messages.emplace_back(w, std::move(text));
      cv.notify_all();
    };
  }
  AddressOpener opener() {
    return [this](std::string url) {
      std::lock_guard lock(mu);
      opened.push_back(std::move(url));
      cv.notify_all();
    };
  }
  std::optional<std::pair<PageWindowId, std::string>> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !messages.empty(); })) return std::nullopt;
    auto m = messages.front();
    messages.pop_front();
    return m;
  }
};

// Finds the top-level client window of our class and reads its place on
// the root window.
struct XWindows {
  Display* display = XOpenDisplay(nullptr);
  // The browser makes and drops windows while we walk the tree.
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ~XWindows() {
    if (display) XCloseDisplay(display);
    XSetErrorHandler(previous);
  }

  std::vector<Window> of_class(Window w) {
    std::vector<Window> out;
    XClassHint hint{};
    if (XGetClassHint(display, w, &hint)) {
      bool match = hint.res_class && std::string(hint.res_class) == kWindowClass;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      XWindowAttributes a{};
      if (match && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable && a.width > 50) {
        out.push_back(w);
        return out;
      }
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i)
        for (Window c : of_class(children[i])) out.push_back(c);
      if (children) XFree(children);
    }
    return out;
  }

  std::optional<Window> only_window() {
    auto found = of_class(DefaultRootWindow(display));
    if (found.size() != 1) return std::nullopt;
    return found[0];
  }

  // A 32-bit property's values (empty when absent).
  std::vector<long> property(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        format == 32)
      out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
    return out;
  }
  Atom atom(const char* name) { return XInternAtom(display, name, False); }
  // An 8-bit property as text (empty when absent).
  std::string text(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  }
  bool wait_for_only_window(std::optional<Window>& window, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!(window = only_window()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return window.has_value();
  }
  Window active() {
    auto a = property(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    return a.empty() ? 0 : static_cast<Window>(a[0]);
  }
  long wm_state(Window w) {
    auto s = property(w, "WM_STATE");
    return s.empty() ? WithdrawnState : s[0];
  }
  bool wait_for_state(Window w, long state, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (wm_state(w) != state && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return wm_state(w) == state;
  }
  // What a task bar's button does: asks the window manager to activate the
  // window, which restores a minimized one.
  void activate_from_task_bar(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager or task bar
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
  }
  // Managed windows of our class, mapped or not.
  std::vector<Window> clients_of_class() {
    std::vector<Window> out;
    for (long c : property(DefaultRootWindow(display), "_NET_CLIENT_LIST")) {
      XClassHint hint{};
      if (!XGetClassHint(display, static_cast<Window>(c), &hint)) continue;
      if (hint.res_class && std::string(hint.res_class) == kWindowClass) out.push_back(static_cast<Window>(c));
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return out;
  }

  // A window of the person's own application, focused by the window manager.
  Window focused_application() {
    Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 600, 300, 200, 0, 0, 0);
    XStoreName(display, w, "the person's application");
    XMapWindow(display, w);
    XSync(display, False);
    for (int i = 0; i < 200 && active() != w; ++i) std::this_thread::sleep_for(20ms);
    return w;
  }

  std::optional<std::array<int, 4>> geometry_of_only_window() {
    auto found = of_class(DefaultRootWindow(display));
    if (found.size() != 1) return std::nullopt;
    XWindowAttributes a{};
    XGetWindowAttributes(display, found[0], &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, found[0], DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return std::array<int, 4>{x, y, a.width, a.height};
  }

  // Polls until the window stands at `want` or the limit passes.
  std::optional<std::array<int, 4>> wait_for(std::array<int, 4> want, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::optional<std::array<int, 4>> last;
    while (std::chrono::steady_clock::now() < until) {
      last = geometry_of_only_window();
      if (last == want) return last;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }
};

// The browser process started with `profile`, found by its command line
// (which the browser rewrites as one text); its helpers carry "--type=".
pid_t browser_of(const fs::path& profile) {
  const std::string wanted = "--user-data-dir=" + profile.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(wanted) != std::string::npos && cmdline.find("--remote-debugging-pipe") != std::string::npos &&
        cmdline.find("--type=") == std::string::npos)
      return std::stoi(entry.path().filename().string());
  }
  return 0;
}

// The profile's files, relative to it, that hold `text` as bytes.
std::vector<std::string> files_mentioning(const fs::path& profile, std::string_view text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(profile, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) out.push_back(fs::relative(it->path(), profile).string());
  }
  return out;
}

// What the browser keeps to restore its windows and tabs on a next start.
std::vector<std::string> session_files(const fs::path& profile) {
  std::vector<std::string> out;
  for (const char* folder : {"Default/Sessions", "Default/Sessions_Encrypted"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile / folder, ec))
      out.push_back(fs::relative(e.path(), profile).string());
  }
  return out;
}

std::string text_of(const std::optional<std::array<int, 4>>& g) {
  if (!g) return "none";
  return std::to_string((*g)[0]) + "," + std::to_string((*g)[1]) + " " + std::to_string((*g)[2]) + "x" +
         std::to_string((*g)[3]);
}

// Every place a window of our class is seen mapped at, polled from a
// connection of its own every few milliseconds: what a person could see.
class MappedPlaces {
 public:
  MappedPlaces() : thread_([this] { run(); }) {}
  ~MappedPlaces() {
    stop_ = true;
    thread_.join();
  }
  std::set<std::array<int, 4>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    XWindows x;
    if (!x.display) return;
    while (!stop_) {
      for (Window w : x.of_class(DefaultRootWindow(x.display))) {
        XWindowAttributes a{};
        int left = 0, top = 0;
        Window child = 0;
        if (!XGetWindowAttributes(x.display, w, &a) ||
            !XTranslateCoordinates(x.display, w, DefaultRootWindow(x.display), 0, 0, &left, &top, &child))
          continue;
        std::lock_guard lock(mu_);
        seen_.insert({left, top, a.width, a.height});
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::mutex mu_;
  std::set<std::array<int, 4>> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string text_of(const std::set<std::array<int, 4>>& places) {
  std::string out;
  for (const auto& g : places) out += (out.empty() ? "" : "; ") + text_of(std::optional(g));
  return out;
}

class ChromiumPageWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    char tmpl[] = "/tmp/norla-webview-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "profile");
    fs::create_directories(dir_ / "config");
    auto desktop = platform::window::open_x11_desktop();
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
  }
  void TearDown() override {
    if (HasFailure()) log_.dump();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  ChromiumPageWindowsOptions options() {
    ChromiumPageWindowsOptions o;
    o.browser.user_data_dir = dir_ / "profile";
    o.browser.config_home = dir_ / "config";
    o.browser.window_class = kWindowClass;
    // The sandbox refuses to run as root.
    if (geteuid() == 0) o.browser.extra_arguments = {"--no-sandbox", "--test-type"};
    o.documents = std::make_shared<TestDocuments>();
    o.on_message = inbox_.sink();
    o.open_address = inbox_.opener();
    o.desktop = desktop_.get();
    return o;
  }

  bool wait_for_log(std::string_view message, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (log_.count(message) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  base::testing::LogCapture log_;
  fs::path dir_;
  std::unique_ptr<platform::window::Desktop> desktop_;
  Inbox inbox_;
};

}  // namespace

TEST_F(ChromiumPageWindowsTest, PagesTalkBothWaysAndWindowsGoWhereTheyAreLaidOut) {
  XWindows x;
  ASSERT_NE(x.display, nullptr);
  const Window application = x.focused_application();
  ASSERT_EQ(x.active(), application);
  auto started_at = std::chrono::steady_clock::now();
  auto host = ChromiumPageWindows::start(options());
  ASSERT_TRUE(host) << host.error();
  auto island = (*host)->open(PageKind::island());
  ASSERT_TRUE(island) << island.error();
  auto& page = **island;

  // Held until "ready": two calls in order, then only the newest state.
  page.call("ping", {{"n", 1}});
  page.show({{"state", 1}});
  page.call("ping", {{"n", 2}});
  page.show({{"state", 2}});

  auto first = inbox_.next(30s);
  ASSERT_TRUE(first) << "no message from the page";
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  std::printf("launch to first page message: %lld ms\n", static_cast<long long>(elapsed.count()));
  EXPECT_EQ(first->first, page.id());
  EXPECT_EQ(nlohmann::json::parse(first->second)["type"], "ready");

  page.on_ready();
  page.show({{"state", 2}});  // unchanged: not sent again
  auto seen = (*host)->evaluate_for_testing(page.id(), "({pinged: window.pinged, shown: window.shown})", 10s);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["pinged"], nlohmann::json::parse(R"([{"n":1},{"n":2}])"));
  EXPECT_EQ((*seen)["shown"], nlohmann::json::parse(R"([{"state":2}])"));
  auto title = (*host)->evaluate_for_testing(page.id(), "document.title", 10s);
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "Marquen Norla · 活动");

  // The document came with the pages' policy as a header: no meta tag here.
  auto eval_allowed = (*host)->evaluate_for_testing(page.id(), "window.evalAllowed", 10s);
  ASSERT_TRUE(eval_allowed) << eval_allowed.error();
  EXPECT_EQ(*eval_allowed, false);

  // The island goes to the top centre of the work area, 576 wide.
  auto monitors = desktop_->monitors();
  ASSERT_FALSE(monitors.empty());
  const auto work = monitors.front().work_area;
  page.reveal(std::nullopt);
  EXPECT_TRUE(page.is_visible());
  std::array<int, 4> want{work.x + (static_cast<int>(work.width) - 576) / 2, work.y + 8, 576, 120};
  auto at = x.wait_for(want, 10s);
  EXPECT_EQ(at, want) << text_of(at);

  // A borderless prompt above the other windows, off the task bar, that
  // leaves the focus with the person's application.
  auto island_window = x.only_window();
  ASSERT_TRUE(island_window);
  EXPECT_EQ(x.property(*island_window, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0}));
  auto hints = x.property(*island_window, "WM_HINTS");
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[0] & 1, 1);  // the input hint is given...
  EXPECT_EQ(hints[1], 0);      // ...as false
  auto states = x.property(*island_window, "_NET_WM_STATE");
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
    EXPECT_NE(std::find(states.begin(), states.end(), static_cast<long>(x.atom(state))), states.end()) << state;
  EXPECT_EQ(x.active(), application);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x.display, &focus, &revert);
  EXPECT_EQ(focus, application);

  // Half a pixel is no change; a real one lays the visible island out again.
  page.set_content_height(120.4);
  EXPECT_EQ(page.content_height(), 120);
  page.set_content_height(200);
  want[3] = 200;
  at = x.wait_for(want, 10s);
  EXPECT_EQ(at, want) << text_of(at);
  auto revealed = (*host)->evaluate_for_testing(page.id(), "window.revealCount", 10s);
  ASSERT_TRUE(revealed);
  EXPECT_EQ(*revealed, 1);

  // Leaving the page is refused; a new window's https address goes to the
  // opener, any other address nowhere.
  ASSERT_TRUE((*host)->evaluate_for_testing(page.id(), "location.href = 'https://example.invalid/away'; 1", 10s));
  // One navigation at a time: a new one cancels one not yet requested.
  ASSERT_TRUE(wait_for_log("a page navigation was refused", 1));
  ASSERT_TRUE((*host)->evaluate_for_testing(page.id(), "location.href = '/terminal.html?window=1'; 1", 10s));
  ASSERT_TRUE(wait_for_log("a page navigation was refused", 2));
  ASSERT_TRUE((*host)->evaluate_for_testing(page.id(), "window.open('http://example.invalid/plain'); 1", 10s));
  ASSERT_TRUE((*host)->evaluate_for_testing(page.id(), "window.open('https://example.invalid/doc?q=1'); 1", 10s));
  {
    std::unique_lock lock(inbox_.mu);
    inbox_.cv.wait_for(lock, 10s, [&] { return !inbox_.opened.empty(); });
    EXPECT_EQ(inbox_.opened, std::vector<std::string>{"https://example.invalid/doc?q=1"});
  }
  std::this_thread::sleep_for(500ms);
  auto still = (*host)->evaluate_for_testing(page.id(), "location.href + ' ' + window.pinged.length", 10s);
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(*still, "https://pages.invalid/island.html?window=1 2");
  {
    std::lock_guard lock(inbox_.mu);
    EXPECT_EQ(inbox_.opened.size(), 1u);
  }
  EXPECT_EQ(log_.count("a page navigation was refused"), 2u);
  EXPECT_EQ(log_.count("a page asked to open an address that is not opened"), 1u);

  // A second window in the same browser: its messages carry its own id.
  auto opened_at = std::chrono::steady_clock::now();
  auto terminal = (*host)->open(PageKind::terminal_window(42));
  ASSERT_TRUE(terminal) << terminal.error();
  auto second = inbox_.next(30s);
  ASSERT_TRUE(second);
  std::printf("second window to its first page message: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - opened_at)
                                         .count()));
  EXPECT_EQ(second->first, (*terminal)->id());
  EXPECT_NE((*terminal)->id(), page.id());
  EXPECT_TRUE((*terminal)->is_visible());

  // Hidden, the island leaves the screen; the terminal has its first size.
  page.hide();
  EXPECT_FALSE(page.is_visible());
  auto until = std::chrono::steady_clock::now() + 10s;
  std::optional<std::array<int, 4>> shown;
  while (std::chrono::steady_clock::now() < until) {
    shown = x.geometry_of_only_window();
    if (shown && (*shown)[2] == 860 && (*shown)[3] == 560) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown && (*shown)[2] == 860 && (*shown)[3] == 560) << text_of(shown);
  EXPECT_TRUE((*host)->health());

  // The processes that handed the two windows over left no metrics file
  // behind in the profile (4 MiB each).
  auto metrics_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "profile" / "DeferredBrowserMetrics", ec))
      names.push_back(e.path().filename().string());
    return names;
  };
  until = std::chrono::steady_clock::now() + 5s;
  while (!metrics_files().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(metrics_files(), std::vector<std::string>{});
  // Nor does the browser keep databases of bounce tracking or segmentation,
  // whose journals grew with every window opened.
  for (const char* db : {"Default/DIPS", "segmentation_platform/ukm_db"})
    EXPECT_FALSE(fs::exists(dir_ / "profile" / db)) << db;

  // Windows opened and closed, then the browser closed as the program ends
  // it, which writes out whatever it keeps: the profile holds no trace of
  // the pages, neither in the history nor in session-restore files, which
  // would otherwise grow with every window for as long as the program runs.
  terminal->reset();
  for (auto kind : {PageKind::panel(), PageKind::terminal_window(43)}) {
    auto more = (*host)->open(kind);
    ASSERT_TRUE(more) << more.error();
    ASSERT_TRUE(inbox_.next(30s));
  }
  host->reset();
  EXPECT_EQ(session_files(dir_ / "profile"), std::vector<std::string>{});
  EXPECT_EQ(files_mentioning(dir_ / "profile", "pages.invalid"), std::vector<std::string>{});
}

TEST_F(ChromiumPageWindowsTest, AnIslandIsOnlyEverSeenWhereItIsPlaced) {
  XWindows x;
  ASSERT_NE(x.display, nullptr);
  auto host = ChromiumPageWindows::start(options());
  ASSERT_TRUE(host) << host.error();
  auto monitors = desktop_->monitors();
  ASSERT_FALSE(monitors.empty());
  const auto work = monitors.front().work_area;
  std::array<int, 4> want{work.x + (static_cast<int>(work.width) - 576) / 2, work.y + 8, 576, 120};

  // Made and shown at once, as the first transfer of a run shows it.
  auto places = std::make_unique<MappedPlaces>();
  auto island = (*host)->open(PageKind::island());
  ASSERT_TRUE(island) << island.error();
  auto& page = **island;
  page.reveal(std::nullopt);
  auto at = x.wait_for(want, 10s);
  EXPECT_EQ(at, want) << text_of(at);
  ASSERT_TRUE(inbox_.next(30s));
  page.on_ready();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(places->seen(), std::set{want}) << text_of(places->seen());

  // Hidden, it is given another height; shown again, it does not come up
  // where it was first.
  page.hide();
  auto clients = x.clients_of_class();
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_TRUE(x.wait_for_state(clients[0], IconicState, 10s));
  places = std::make_unique<MappedPlaces>();
  page.set_content_height(200);
  page.reveal(std::nullopt);
  want[3] = 200;
  at = x.wait_for(want, 10s);
  EXPECT_EQ(at, want) << text_of(at);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(places->seen(), std::set{want}) << text_of(places->seen());
}

TEST_F(ChromiumPageWindowsTest, WindowsKeepTheirHintsAndTellWhatHappensToThemFromOutside) {
  XWindows x;
  ASSERT_NE(x.display, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PageWindowId, PageWindowEvent>> events;
  auto o = options();
  o.icon = WindowIcon{2, 1, {0xff, 0, 0, 0xff, 0, 0xff, 0, 0x80}};
  o.on_window_event = [&](PageWindowId id, PageWindowEvent e) {
    std::lock_guard lock(mu);
    events.emplace_back(id, e);
    cv.notify_all();
  };
  auto wait_event = [&](PageWindowId id, PageWindowEvent e) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      return std::find(events.begin(), events.end(), std::pair{id, e}) != events.end();
    });
  };
  auto host = ChromiumPageWindows::start(std::move(o));
  ASSERT_TRUE(host) << host.error();
  auto terminal = (*host)->open(PageKind::terminal_window(7));
  ASSERT_TRUE(terminal) << terminal.error();
  ASSERT_TRUE(inbox_.next(30s));
  std::optional<Window> window;
  ASSERT_TRUE(x.wait_for_only_window(window, 10s));
  // Kept on the window however the browser maps it: a dark title bar, the
  // smallest size, the program's icon (two pixels, ARGB), never an address
  // as its title.
  auto until = std::chrono::steady_clock::now() + 10s;
  auto hints = x.property(*window, "WM_NORMAL_HINTS");
  while ((hints.size() < 7 || hints[5] != 320) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    hints = x.property(*window, "WM_NORMAL_HINTS");
  }
  ASSERT_GE(hints.size(), 7u);
  EXPECT_TRUE(hints[0] & 16);
  EXPECT_EQ(hints[5], 320);
  EXPECT_EQ(hints[6], 200);
  EXPECT_EQ(x.text(*window, "_GTK_THEME_VARIANT"), "dark");
  auto icon = x.property(*window, "_NET_WM_ICON");
  for (auto& v : icon) v &= 0xffffffffL;
  EXPECT_EQ(icon, (std::vector<long>{2, 1, 0xffff0000L, 0x8000ff00L}));
  EXPECT_EQ(x.text(*window, "_NET_WM_NAME").find("pages.invalid"), std::string::npos) << x.text(*window, "_NET_WM_NAME");

  // The window manager closes it, as a click on its frame's button does.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = x.atom("WM_PROTOCOLS");
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(x.atom("WM_DELETE_WINDOW"));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display, *window, False, NoEventMask, &close);
  XFlush(x.display);
  EXPECT_TRUE(wait_event((*terminal)->id(), PageWindowEvent::closed));
  EXPECT_FALSE((*terminal)->is_visible());

  // The panel, revealed, loses the activation to another program's window.
  auto panel = (*host)->open(PageKind::panel());
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_TRUE(inbox_.next(30s));
  (*panel)->on_ready();
  (*panel)->reveal(std::nullopt);
  ASSERT_TRUE(x.wait_for_only_window(window, 10s));
  until = std::chrono::steady_clock::now() + 10s;
  while (x.active() != *window && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(x.active(), *window);
  EXPECT_EQ(x.property(*window, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0}));
  x.focused_application();
  EXPECT_TRUE(wait_event((*panel)->id(), PageWindowEvent::deactivated));

  // Not floating, the panel is an ordinary window with a task-bar button;
  // floating again, it is above the others without one.
  auto states = [&] {
    std::set<long> out;
    for (long a : x.property(*window, "_NET_WM_STATE")) out.insert(a & 0xffffffffL);
    return out;
  };
  const std::set<long> floating{static_cast<long>(x.atom("_NET_WM_STATE_ABOVE")),
                                static_cast<long>(x.atom("_NET_WM_STATE_SKIP_TASKBAR")),
                                static_cast<long>(x.atom("_NET_WM_STATE_SKIP_PAGER"))};
  auto floats = [&] {
    auto now = states();
    return std::count_if(floating.begin(), floating.end(), [&](long a) { return now.contains(a); });
  };
  ASSERT_EQ(floats(), 3);
  for (bool on : {false, true}) {
    (*panel)->set_floating(on);
    until = std::chrono::steady_clock::now() + 10s;
    while (floats() != (on ? 3 : 0) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(floats(), on ? 3 : 0) << on;
  }

  // Hidden while it has a task-bar button, the panel is minimized; restored
  // from that button it is visible again, told so as by a reveal, and stays.
  (*panel)->set_floating(false);
  (*panel)->hide();
  ASSERT_TRUE(x.wait_for_state(*window, IconicState, 10s));
  x.activate_from_task_bar(*window);
  until = std::chrono::steady_clock::now() + 10s;
  while (!(*panel)->is_visible() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE((*panel)->is_visible());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x.wm_state(*window), NormalState) << "minimized again";
  auto reveals = (*host)->evaluate_for_testing((*panel)->id(), "window.revealCount", 10s);
  ASSERT_TRUE(reveals) << reveals.error();
  EXPECT_EQ(*reveals, 2);

  // One made hidden, as a panel closed from outside is made again, stays
  // minimized until someone restores it.
  panel->reset();
  auto again = (*host)->open(PageKind::panel());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(inbox_.next(30s));
  (*again)->on_ready();
  std::optional<Window> made;
  until = std::chrono::steady_clock::now() + 10s;
  while (!made && std::chrono::steady_clock::now() < until) {
    for (Window w : x.clients_of_class()) {
      if (w != *window) made = w;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(made);
  ASSERT_TRUE(x.wait_for_state(*made, IconicState, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(x.wm_state(*made), IconicState);
  EXPECT_FALSE((*again)->is_visible());
}

TEST_F(ChromiumPageWindowsTest, ABrowserThatIsNotThereIsAFailureValue) {
  auto o = options();
  o.browser.executable = dir_ / "no-such-browser";
  auto host = ChromiumPageWindows::start(std::move(o));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "the browser cannot be started: No such file or directory");
}

TEST_F(ChromiumPageWindowsTest, ABrowserThatDiesReportsItsWindowsLostAndLeavesFailures) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<PageWindowId, PageWindowEvent> events;
  auto o = options();
  o.on_window_event = [&](PageWindowId id, PageWindowEvent e) {
    std::lock_guard lock(mu);
    events[id] = e;
    cv.notify_all();
  };
  auto host = ChromiumPageWindows::start(std::move(o));
  ASSERT_TRUE(host) << host.error();
  auto island = (*host)->open(PageKind::island());
  auto panel = (*host)->open(PageKind::panel());
  auto terminal = (*host)->open(PageKind::terminal_window(3));
  ASSERT_TRUE(island && panel && terminal);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inbox_.next(30s));
  (*island)->on_ready();
  (*panel)->on_ready();
  (*island)->reveal(std::nullopt);

  pid_t pid = browser_of(dir_ / "profile");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((*host)->health() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto health = (*host)->health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), "the browser closed its pipe");
  // Each window is reported lost, telling whether it was on screen.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() == 3; })) << events.size();
    EXPECT_EQ(events[(*island)->id()], PageWindowEvent::lost_shown);
    EXPECT_EQ(events[(*panel)->id()], PageWindowEvent::lost);
    EXPECT_EQ(events[(*terminal)->id()], PageWindowEvent::lost_shown);
  }
  EXPECT_EQ(log_.count("the web view ended", "the browser closed its pipe"), 1u);

  // The windows that are left take calls and do nothing with them.
  (*island)->show({{"n", 1}});
  (*island)->call("ping", nullptr);
  (*island)->reveal(AnchorRect{0, 0, 10, 10});
  EXPECT_FALSE((*island)->is_visible());
  auto again = (*host)->open(PageKind::panel());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the web view is not running: the browser closed its pipe");

  // A new browser on the same profile shows pages again.
  host->reset();
  auto restarted = ChromiumPageWindows::start(options());
  ASSERT_TRUE(restarted) << restarted.error();
  auto page = (*restarted)->open(PageKind::panel());
  ASSERT_TRUE(page) << page.error();
  auto ready = inbox_.next(30s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->first, (*page)->id());
}
