#include "platform/webview/chromium_page_windows.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/log.h"
#include "platform/webview/devtools_client.h"
#include "platform/webview/page_channel.h"
#include "platform/webview/page_geometry.h"
#include "platform/webview/x11_page_watcher.h"

namespace platform::webview {

namespace {

constexpr std::string_view kLogTarget = "marquen_norla_desktop::pages";
// The page's half of the bridge: a binding the browser defines in every
// document before the page's own scripts, reached as `window.ipc.postMessage`
// and as `window.marquenPost`, the name the program's pages post through.
constexpr std::string_view kBinding = "__marquenIpc";
constexpr std::string_view kBridgeScript =
    "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s => "
    "window.__marquenIpc(s) }) });"
    "Object.defineProperty(window, 'marquenPost', { value: s => window.__marquenIpc(s) });";
// Tells us when the window has really come up or gone down: a window
// restored from the task bar takes back its old bounds as it maps, after our
// request, and one the person restores from its task-bar button while we
// keep it hidden comes up without one.
constexpr std::string_view kShownBinding = "__marquenShown";
constexpr std::string_view kShownScript =
    "document.addEventListener('visibilitychange', () => window.__marquenShown(document.visibilityState));";

std::string_view title_of(PageKind::Page page) {
  switch (page) {
    case PageKind::Page::Panel: return "Marquen Norla";
    case PageKind::Page::Island: return "Marquen Norla · 活动";
    case PageKind::Page::Terminal: return "终端";
  }
  return {};
}

// The panel and the island are frameless and float above the other windows
// without a task-bar button, unless told not to float; the island, a prompt,
// never takes the focus from the application the person works in. A
// terminal is an ordinary window with a dark title bar and a smallest size.
WindowStyle style_of(PageKind::Page page, double scale, bool floating = true) {
  switch (page) {
    case PageKind::Page::Panel: return {.frameless = true, .above = floating, .skip_taskbar = floating};
    case PageKind::Page::Island:
      return {.frameless = true, .never_focus = true, .above = floating, .skip_taskbar = floating};
    case PageKind::Page::Terminal:
      return {.dark_title_bar = true,
              .min_width = static_cast<std::uint32_t>(std::lround(kTerminalMinWidth * scale)),
              .min_height = static_cast<std::uint32_t>(std::lround(kTerminalMinHeight * scale))};
  }
  return {};
}

// The web view's colour before the page paints: the terminal's own dark
// surface, else the theme's page colour.
nlohmann::json background_of(PageKind::Page page, bool dark_theme) {
  auto rgb = [](int r, int g, int b) { return nlohmann::json{{"r", r}, {"g", g}, {"b", b}, {"a", 1}}; };
  if (page == PageKind::Page::Terminal) return rgb(0x28, 0x2c, 0x34);
  return dark_theme ? rgb(0x16, 0x1a, 0x1f) : rgb(0xff, 0xff, 0xff);
}

// The scale of the windows of this display: every monitor shares the
// desktop's, so the primary's (the first's when none is primary) stands.
double display_scale(const std::vector<window::Monitor>& monitors) {
  const window::Monitor* chosen = monitors.empty() ? nullptr : &monitors.front();
  for (const auto& m : monitors) {
    if (m.primary) chosen = &m;
  }
  return chosen && chosen->scale > 0 && std::isfinite(chosen->scale) ? chosen->scale : 1.0;
}

std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string title_script(std::string_view title) { return "document.title = " + json_text(std::string(title)); }

// Sets the title from the first moment a document has a head.
std::string init_title_script(std::string_view title) {
  return "document.addEventListener('DOMContentLoaded', () => { " + title_script(title) + "; });";
}

// The document name a request for our origin asks for: "/panel.html?window=3"
// gives "panel.html". Absent for other origins.
std::optional<std::string> document_name(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return std::nullopt;
  url.remove_prefix(kPageOrigin.size());
  if (!url.starts_with('/')) return std::nullopt;
  url.remove_prefix(1);
  auto end = url.find_first_of("?#");
  return std::string(url.substr(0, end));
}

// The window a page address names: "...?window=<id>".
std::optional<PageWindowId> window_of(std::string_view url) {
  if (!document_name(url)) return std::nullopt;
  auto q = url.find("?window=");
  if (q == std::string_view::npos) return std::nullopt;
  auto digits = url.substr(q + 8);
  PageWindowId id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme;
  for (char c : url.substr(0, 8)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return scheme == "https://";
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return std::string(url.substr(0, colon == std::string_view::npos ? 0 : colon));
}

std::string text_member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// What the main thread and the pipe's reader thread share about one window.
struct WindowSlot {
  PageWindowId id = 0;
  PageKind kind;
  std::string target;
  std::string session;
  std::optional<std::int64_t> browser_window;
  std::string title;
  // Counts documents committed in the window: a new one after "ready" is a
  // reloaded page.
  std::uint64_t documents = 0;
  bool visible = false;
  // Hidden, and its page has gone hidden since: it is minimized.
  bool minimized = false;
  std::optional<nlohmann::json> bounds;  // {left, top, width, height} in the browser's units
  bool activate = false;
  bool closing = false;  // the owner dropped it
  bool gone = false;     // the browser closed it
};

struct ChromiumPageWindows::Shared {
  ChromiumPageWindowsOptions options;
  std::optional<ChromiumProcess> process;
  std::unique_ptr<DevToolsClient> client;

  std::mutex mu;
  PageWindowId next_id = 1;
  std::map<PageWindowId, std::shared_ptr<WindowSlot>> windows;
  std::map<std::string, std::shared_ptr<WindowSlot>> by_session;
  // Windows pages opened, by target, with their session and whether their
  // address was dealt with; they live only until it is known.
  struct Popup {
    std::string session;
    bool handled = false;
  };
  std::map<std::string, Popup> popups;
  double scale = 1.0;  // of the display, at the start
  // Kinds told not to float: ordinary windows with a task-bar button.
  std::set<PageKind::Page> ordinary_kinds;
  // Absent without a display: the windows keep the window manager's frame.
  // Last, so its thread ends before what it reaches goes.
  std::unique_ptr<X11PageWatcher> watcher;

  std::shared_ptr<WindowSlot> slot_for_session(const std::string& session) {
    std::lock_guard lock(mu);
    auto it = by_session.find(session);
    return it == by_session.end() ? nullptr : it->second;
  }

  // Main thread, or the reader's while the client exists.
  void send(std::string_view method, const nlohmann::json& params, std::string_view session = {},
            DevToolsClient::Reply reply = {}) {
    // Gone once the maker closed the browser; page windows may outlive it.
    if (!client) return;
    client->send(method, params, session, std::move(reply));
  }

  void evaluate(const std::shared_ptr<WindowSlot>& slot, std::string script) {
    std::string session;
    {
      std::lock_guard lock(mu);
      if (slot->gone || slot->closing) return;
      session = slot->session;
    }
    if (session.empty()) return;  // no page yet: it calls nothing before "ready"
    // Whatever the script yields is dropped in the page: a returned object
    // would otherwise be kept there for us, or sent over the pipe whole.
    send("Runtime.evaluate", {{"expression", "void (" + script + ")"}}, session,
         [](base::Result<nlohmann::json, std::string> r) {
           std::string error;
           if (!r) {
             error = r.error();
           } else if (auto d = r->find("exceptionDetails"); d != r->end()) {
             error = text_member(*d, "text");
             if (auto e = d->find("exception"); e != d->end()) error += ": " + text_member(*e, "description");
           }
           if (!error.empty()) base::log::debug(kLogTarget, "a page did not take a script", {{"error", error}});
         });
  }

  // Brings the browser's window to what the slot asks for. Runs on whichever
  // thread completes the picture: the owner's changes or the window's id
  // arriving.
  void apply(const std::shared_ptr<WindowSlot>& slot) {
    std::int64_t window = 0;
    bool visible = false, activate = false;
    std::optional<nlohmann::json> bounds;
    std::string target;
    {
      std::lock_guard lock(mu);
      if (!slot->browser_window || slot->gone || slot->closing) return;
      window = *slot->browser_window;
      visible = slot->visible;
      // A terminal is sized once; afterwards its size is the person's.
      bounds = slot->kind.page == PageKind::Page::Terminal && visible ? std::exchange(slot->bounds, std::nullopt)
                                                                       : slot->bounds;
      activate = std::exchange(slot->activate, false);
      target = slot->target;
    }
    auto logged = [](base::Result<nlohmann::json, std::string> r) {
      if (!r) base::log::debug(kLogTarget, "the browser did not move a window", {{"error", r.error()}});
    };
    // The browser has no hidden state: a hidden page window is minimized.
    if (!visible) {
      send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", {{"windowState", "minimized"}}}}, {},
           logged);
      return;
    }
    // A state and a size cannot go in one request; the size follows the
    // restore's reply. A window that maps later takes its old bounds back,
    // so the page's "visible" signal applies them again.
    send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}}, {},
         [this, window, bounds, logged](base::Result<nlohmann::json, std::string> r) {
           logged(r);
           if (r && bounds) send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", *bounds}}, {}, logged);
         });
    if (activate) send("Target.activateTarget", {{"targetId", target}}, {}, logged);
  }

  void report(PageWindowId id, PageWindowEvent event) {
    if (options.on_window_event) options.on_window_event(id, event);
  }

  // The activation left a kind of window: the live window of that kind
  // hears of it (a terminal has company, so its kind names none).
  void on_deactivated(PageKind::Page page) {
    if (page == PageKind::Page::Terminal) return;
    std::optional<PageWindowId> id;
    {
      std::lock_guard lock(mu);
      for (const auto& [wid, slot] : windows) {
        if (slot->kind.page == page && !slot->gone && !slot->closing) id = wid;
      }
    }
    if (id) report(*id, PageWindowEvent::deactivated);
  }

  // A panel or island that maps after its bounds were set can come up where
  // it was before (a window first shown under load never tells the page it
  // became visible), so a mapped one is placed again.
  void on_mapped(PageKind::Page page) {
    if (page == PageKind::Page::Terminal) return;
    std::vector<std::shared_ptr<WindowSlot>> shown;
    {
      std::lock_guard lock(mu);
      for (const auto& [wid, slot] : windows) {
        if (slot->kind.page == page && slot->visible && !slot->gone && !slot->closing) shown.push_back(slot);
      }
    }
    for (const auto& slot : shown) apply(slot);
  }

  // The page went hidden or came up. One with a task-bar button that comes
  // up while hidden, after it was minimized, was restored by the person (its
  // button, the window switcher): it is shown as if revealed, where it was,
  // not minimized again, which would leave the button bringing back nothing.
  void visibility_changed(const std::shared_ptr<WindowSlot>& slot, bool page_visible) {
    bool restored = false;
    {
      std::lock_guard lock(mu);
      if (slot->gone || slot->closing) return;
      if (!page_visible) {
        slot->minimized = !slot->visible;
        return;
      }
      restored = !slot->visible && slot->minimized && ordinary_kinds.contains(slot->kind.page);
      if (restored) slot->visible = true;
      slot->minimized = false;
    }
    apply(slot);
    if (restored) evaluate(slot, "window.marquen.revealed && window.marquen.revealed()");
  }

  void on_event(DevToolsEvent event) {
    const auto& p = event.params;
    if (event.method == "Target.attachedToTarget") return on_attached(p);
    if (event.method == "Target.detachedFromTarget") return on_detached(text_member(p, "sessionId"));
    if (event.method == "Fetch.requestPaused") return on_request(p);
    if (event.method == "Runtime.bindingCalled") return on_binding(event.session, p);
    if (event.method == "Page.frameNavigated") {
      auto frame = p.find("frame");
      if (frame == p.end() || !frame->is_object() || frame->contains("parentId")) return;
      if (auto slot = slot_for_session(event.session)) {
        std::lock_guard lock(mu);
        ++slot->documents;
      }
    }
  }

  void on_attached(const nlohmann::json& p) {
    std::string session = text_member(p, "sessionId");
    auto info_it = p.find("targetInfo");
    if (session.empty() || info_it == p.end() || !info_it->is_object()) return;
    const auto& info = *info_it;
    std::string target = text_member(info, "targetId");
    std::string url = text_member(info, "url");
    std::shared_ptr<WindowSlot> slot;
    bool popup = false;
    {
      std::lock_guard lock(mu);
      if (text_member(info, "type") == "page" && !text_member(info, "openerId").empty()) {
        popup = true;
        popups[target] = Popup{session, false};
      } else if (auto id = window_of(url); id && text_member(info, "type") == "page") {
        auto it = windows.find(*id);
        if (it != windows.end() && it->second->session.empty()) {
          slot = it->second;
          slot->session = session;
          slot->target = target;
          by_session[session] = slot;
        }
      }
    }
    if (popup) {
      // Its address arrives as its first request.
      send("Runtime.runIfWaitingForDebugger", nlohmann::json::object(), session);
      return;
    }
    if (!slot) {
      // Not ours to drive (a worker, the browser's own pages): let it run.
      send("Runtime.runIfWaitingForDebugger", nlohmann::json::object(), session);
      return;
    }
    std::string title;
    bool closing = false;
    {
      std::lock_guard lock(mu);
      title = slot->title;
      closing = slot->closing;
    }
    if (closing) {
      send("Target.closeTarget", {{"targetId", target}});
      return;
    }
    send("Runtime.enable", nlohmann::json::object(), session);
    send("Page.enable", nlohmann::json::object(), session);
    const bool dark = options.dark_theme && options.dark_theme();
    send("Emulation.setDefaultBackgroundColorOverride", {{"color", background_of(slot->kind.page, dark)}}, session);
    send("Runtime.addBinding", {{"name", kBinding}}, session);
    send("Runtime.addBinding", {{"name", kShownBinding}}, session);
    send("Page.addScriptToEvaluateOnNewDocument",
         {{"source", std::string(kBridgeScript) + std::string(kShownScript) + init_title_script(title)},
          {"runImmediately", true}},
         session);
    send("Browser.getWindowForTarget", {{"targetId", target}}, {},
         [this, slot](base::Result<nlohmann::json, std::string> r) {
           if (!r) {
             base::log::warn(kLogTarget, "a page window has no browser window", {{"error", r.error()}});
             return;
           }
           auto id = r->find("windowId");
           if (id == r->end() || !id->is_number_integer()) return;
           {
             std::lock_guard lock(mu);
             slot->browser_window = id->get<std::int64_t>();
           }
           apply(slot);
         });
    send("Runtime.runIfWaitingForDebugger", nlohmann::json::object(), session);
  }

  void on_detached(const std::string& session) {
    std::unique_lock lock(mu);
    std::erase_if(popups, [&](const auto& entry) { return entry.second.session == session; });
    auto it = by_session.find(session);
    if (it == by_session.end()) return;
    auto slot = it->second;
    by_session.erase(it);
    slot->gone = true;
    if (slot->closing) {
      windows.erase(slot->id);
      return;
    }
    base::log::info(kLogTarget, "a page window was closed by the browser", {{"kind", slot->kind.name()}});
    // Told outside the lock: the sink posts to the loop.
    PageWindowId id = slot->id;
    lock.unlock();
    report(id, PageWindowEvent::closed);
  }

  void on_binding(const std::string& session, const nlohmann::json& p) {
    if (text_member(p, "name") == kShownBinding) {
      if (auto slot = slot_for_session(session)) visibility_changed(slot, text_member(p, "payload") != "hidden");
      return;
    }
    if (text_member(p, "name") != kBinding) return;
    auto payload = p.find("payload");
    if (payload == p.end() || !payload->is_string()) return;
    auto slot = slot_for_session(session);
    if (!slot) return;
    auto text = payload->get<std::string>();
    if (text.size() > kMaxPageMessage) {
      base::log::warn(kLogTarget, "a page message is too large", {{"bytes", text.size()}});
      return;
    }
    if (options.on_message) options.on_message(slot->id, std::move(text));
  }

  void on_request(const nlohmann::json& p) {
    std::string request = text_member(p, "requestId");
    auto req = p.find("request");
    if (request.empty() || req == p.end()) return;
    std::string url = text_member(*req, "url");
    std::string frame = text_member(p, "frameId");
    std::string type = text_member(p, "resourceType");

    bool from_popup = false;
    bool first_of_popup = false;
    {
      std::lock_guard lock(mu);
      if (auto it = popups.find(frame); it != popups.end()) {
        from_popup = true;
        first_of_popup = !std::exchange(it->second.handled, true);
      }
    }
    if (from_popup) {
      send("Fetch.failRequest", {{"requestId", request}, {"errorReason", "Aborted"}});
      send("Target.closeTarget", {{"targetId", frame}});
      if (!first_of_popup) return;
      if (is_https(url) && !document_name(url)) {
        if (options.open_address) options.open_address(url);
      } else {
        base::log::warn(kLogTarget, "a page asked to open an address that is not opened",
                        {{"scheme", scheme_of(url)}});
      }
      return;
    }
    if (auto name = document_name(url)) {
      // A window shows its own page only: another of ours is refused too.
      std::optional<std::string> own;
      {
        std::lock_guard lock(mu);
        for (const auto& [id, slot] : windows)
          if (slot->target == frame) own = std::string(slot->kind.name()) + ".html";
      }
      if (type == "Document" && own && *own != *name) {
        base::log::warn(kLogTarget, "a page navigation was refused", {{"scheme", scheme_of(url)}});
        send("Fetch.failRequest", {{"requestId", request}, {"errorReason", "Aborted"}});
        return;
      }
      auto doc = options.documents ? options.documents->find(*name) : std::nullopt;
      if (!doc) {
        base::log::warn(kLogTarget, "a page asked for a document that does not exist", {{"name", *name}});
        send("Fetch.fulfillRequest", {{"requestId", request},
                                      {"responseCode", 404},
                                      {"responseHeaders", nlohmann::json::array()},
                                      {"body", ""}});
        return;
      }
      nlohmann::json headers = nlohmann::json::array({
          {{"name", "Content-Type"}, {"value", doc->media_type}},
          {{"name", "Content-Security-Policy"}, {"value", options.content_security_policy}},
          {{"name", "Cache-Control"}, {"value", "no-store"}},
          {{"name", "X-Content-Type-Options"}, {"value", "nosniff"}},
      });
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(doc->bytes.data());
      send("Fetch.fulfillRequest", {{"requestId", request},
                                    {"responseCode", 200},
                                    {"responseHeaders", std::move(headers)},
                                    {"body", base::encode_base64(std::span(bytes, doc->bytes.size()))}});
      return;
    }
    // Aborted leaves the current page in place instead of an error page.
    if (type == "Document")
      base::log::warn(kLogTarget, "a page navigation was refused", {{"scheme", scheme_of(url)}});
    send("Fetch.failRequest",
         {{"requestId", request}, {"errorReason", type == "Document" ? "Aborted" : "BlockedByClient"}});
  }

  // The browser is gone with every window: each live one is reported lost,
  // so that its owner can end what it showed or open it again.
  void on_closed(const std::string& error) {
    base::log::error(kLogTarget, "the web view ended", {{"error", error}});
    std::vector<std::pair<PageWindowId, PageWindowEvent>> lost;
    {
      std::lock_guard lock(mu);
      for (auto& [id, slot] : windows) {
        if (slot->gone) continue;
        slot->gone = true;
        if (!slot->closing) lost.emplace_back(id, slot->visible ? PageWindowEvent::lost_shown : PageWindowEvent::lost);
      }
    }
    for (auto [id, event] : lost) report(id, event);
  }
};

namespace {

class ChromiumPageWindow final : public PageWindow {
 public:
  ChromiumPageWindow(std::shared_ptr<ChromiumPageWindows::Shared> shared, std::shared_ptr<WindowSlot> slot)
      : shared_(std::move(shared)),
        slot_(std::move(slot)),
        channel_([this](std::string script) { shared_->evaluate(slot_, std::move(script)); }),
        geometry_(slot_->kind.page) {}

  ~ChromiumPageWindow() override {
    std::string target;
    {
      std::lock_guard lock(shared_->mu);
      slot_->closing = true;
      // A window the browser closed already has nothing to close.
      if (!slot_->gone) target = slot_->target;
      if (slot_->gone) shared_->windows.erase(slot_->id);
    }
    if (!target.empty()) shared_->send("Target.closeTarget", {{"targetId", target}});
  }

  PageWindowId id() const override { return slot_->id; }
  const PageKind& kind() const override { return slot_->kind; }

  void on_ready() override {
    std::uint64_t documents = 0;
    {
      std::lock_guard lock(shared_->mu);
      documents = slot_->documents;
    }
    // A reloaded page has lost what it was sent: hold again and resend.
    if (channel_.ready() && documents != ready_document_) channel_.reset();
    ready_document_ = documents;
    channel_.mark_ready();
  }
  bool ready() const override { return channel_.ready(); }
  void call(std::string_view function, const nlohmann::json& argument) override { channel_.call(function, argument); }
  void show(const nlohmann::json& state) override { channel_.show(state); }
  void push_icons(const std::vector<PageIcon>& icons) override { channel_.push_icons(icons); }

  void reveal(std::optional<AnchorRect> anchor) override {
    geometry_.set_anchor(anchor);
    {
      std::lock_guard lock(shared_->mu);
      slot_->visible = true;
      slot_->minimized = false;
      // The island never takes the focus from the person's application.
      slot_->activate = slot_->kind.page != PageKind::Page::Island;
    }
    layout();
    shared_->apply(slot_);
    shared_->evaluate(slot_, "window.marquen.revealed && window.marquen.revealed()");
  }

  void set_content_height(double height) override {
    if (!geometry_.set_content_height(height)) return;
    if (is_visible()) {
      layout();
      shared_->apply(slot_);
    }
  }
  double content_height() const override { return geometry_.content_height(); }

  bool is_visible() const override {
    std::lock_guard lock(shared_->mu);
    return slot_->visible && !slot_->gone;
  }

  void hide() override {
    {
      std::lock_guard lock(shared_->mu);
      slot_->visible = false;
      slot_->minimized = false;  // until its page says so
    }
    shared_->apply(slot_);
  }

  void set_title(std::string_view title) override {
    {
      std::lock_guard lock(shared_->mu);
      slot_->title = std::string(title);
    }
    shared_->evaluate(slot_, title_script(title));
  }

  // The style goes with the kind: every window of it, now and later.
  void set_floating(bool floating) override {
    if (slot_->kind.page == PageKind::Page::Terminal || !shared_->watcher) return;
    {
      std::lock_guard lock(shared_->mu);
      if (floating) {
        shared_->ordinary_kinds.erase(slot_->kind.page);
      } else {
        shared_->ordinary_kinds.insert(slot_->kind.page);
      }
    }
    shared_->watcher->set_style(slot_->kind.page, style_of(slot_->kind.page, shared_->scale, floating));
  }

  // The panel and the island go where the layout puts them; a terminal
  // stays where the window manager put it. Gives the place in physical
  // pixels.
  std::optional<window::Rect> layout() {
    const auto* desktop = shared_->options.desktop;
    if (!desktop) return std::nullopt;
    auto monitors = desktop->monitors();
    auto placed = geometry_.place(desktop->cursor_position(), monitors, display_scale(monitors));
    if (!placed) return std::nullopt;
    // The browser measures windows in its own device-independent pixels.
    const double s = placed->scale > 0 ? placed->scale : 1.0;
    auto dip = [s](double v) { return static_cast<std::int64_t>(std::lround(v / s)); };
    std::lock_guard lock(shared_->mu);
    slot_->bounds = nlohmann::json{{"left", dip(placed->bounds.x)},
                                   {"top", dip(placed->bounds.y)},
                                   {"width", dip(placed->bounds.width)},
                                   {"height", dip(placed->bounds.height)}};
    return placed->bounds;
  }

 private:
  std::shared_ptr<ChromiumPageWindows::Shared> shared_;
  std::shared_ptr<WindowSlot> slot_;
  PageChannel channel_;
  PageGeometry geometry_;
  std::uint64_t ready_document_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<ChromiumPageWindows>, std::string> ChromiumPageWindows::start(
    ChromiumPageWindowsOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  auto process = launch_chromium(shared->options.browser);
  if (!process) return base::make_unexpected(process.error());
  shared->process.emplace(std::move(*process));
  Shared* raw = shared.get();
  if (!shared->options.browser.window_class.empty()) {
    X11PageWatcher::Options watch;
    watch.window_class = shared->options.browser.window_class;
    watch.pid = shared->process->pid();
    watch.icon = shared->options.icon;
    watch.address_text = std::string(kPageOrigin.substr(kPageOrigin.find("://") + 3));
    shared->scale = shared->options.desktop ? display_scale(shared->options.desktop->monitors()) : 1.0;
    for (auto page : {PageKind::Page::Panel, PageKind::Page::Island, PageKind::Page::Terminal}) {
      PageKind kind{page, 0};
      watch.kinds.push_back(
          {page, app_window_instance(std::string(kPageOrigin) + "/" + std::string(kind.name()) + ".html"),
           style_of(page, shared->scale), std::string(title_of(page))});
    }
    watch.on_deactivated = [raw](PageKind::Page page) { raw->on_deactivated(page); };
    watch.on_mapped = [raw](PageKind::Page page) { raw->on_mapped(page); };
    if (auto watcher = X11PageWatcher::start(std::move(watch))) {
      shared->watcher = std::move(*watcher);
    } else {
      base::log::info(kLogTarget, "page windows keep the window manager's frame", {{"error", watcher.error()}});
    }
  }
  DevToolsClient::Handlers handlers{
      [raw](DevToolsEvent e) { raw->on_event(std::move(e)); },
      [raw](std::string error) { raw->on_closed(error); },
  };
  shared->client = std::make_unique<DevToolsClient>(shared->process->take_to_browser(),
                                                    shared->process->take_from_browser(), std::move(handlers));
  // Every request goes through us, the first navigation of each window too;
  // new windows wait until their bridge is in place.
  auto limit = shared->options.start_limit;
  auto fetch = shared->client->call("Fetch.enable", {{"patterns", nlohmann::json::array({{{"urlPattern", "*"}}})}},
                                    {}, limit);
  if (!fetch) return base::make_unexpected("the web view did not start: " + fetch.error());
  auto attach = shared->client->call(
      "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {}, limit);
  if (!attach) return base::make_unexpected("the web view did not start: " + attach.error());
  return std::unique_ptr<ChromiumPageWindows>(new ChromiumPageWindows(std::move(shared)));
}

ChromiumPageWindows::~ChromiumPageWindows() {
  // The watcher's thread calls into the client: it stops first.
  shared_->watcher.reset();
  if (shared_->client->alive()) {
    // The browser ends itself once asked; it is ended by force otherwise.
    shared_->client->call("Browser.close", nlohmann::json::object(), {}, std::chrono::seconds(2));
  }
  // The reader stops before the client goes: its handlers send through it.
  shared_->client->close();
  shared_->client.reset();
  if (shared_->process) shared_->process->stop(std::chrono::seconds(3));
}

base::Result<void, std::string> ChromiumPageWindows::health() const {
  if (shared_->client->alive()) return {};
  return base::make_unexpected(shared_->client->failure());
}

base::Result<std::unique_ptr<PageWindow>, std::string> ChromiumPageWindows::open(const PageKind& kind) {
  if (!shared_->client->alive())
    return base::make_unexpected("the web view is not running: " + shared_->client->failure());
  auto slot = std::make_shared<WindowSlot>();
  slot->kind = kind;
  slot->title = std::string(title_of(kind.page));
  // Panel and island start hidden; a terminal is shown at once, sized.
  slot->visible = kind.page == PageKind::Page::Terminal;
  if (slot->visible)
    slot->bounds = nlohmann::json{{"width", static_cast<int>(kTerminalWidth)},
                                  {"height", static_cast<int>(kTerminalHeight)}};
  {
    std::lock_guard lock(shared_->mu);
    slot->id = shared_->next_id++;
    shared_->windows[slot->id] = slot;
  }
  auto page_window = std::make_unique<ChromiumPageWindow>(shared_, slot);
  // The browser maps a new window before we hear of it: the watcher moves
  // it to its place as it is made.
  if (kind.page != PageKind::Page::Terminal && shared_->watcher) {
    if (auto placed = page_window->layout()) shared_->watcher->place(kind.page, *placed);
  }
  std::string url =
      std::string(kPageOrigin) + "/" + std::string(kind.name()) + ".html?window=" + std::to_string(slot->id);
  if (auto started = open_app_window(shared_->options.browser, url); !started) {
    std::lock_guard lock(shared_->mu);
    shared_->windows.erase(slot->id);
    return base::make_unexpected(started.error());
  }
  return page_window;
}

base::Result<nlohmann::json, std::string> ChromiumPageWindows::evaluate_for_testing(PageWindowId window,
                                                                                    std::string_view script,
                                                                                    std::chrono::milliseconds limit) {
  std::string session;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->windows.find(window);
    if (it == shared_->windows.end() || it->second->session.empty())
      return base::make_unexpected(std::string("the window has no page"));
    session = it->second->session;
  }
  auto r = shared_->client->call(
      "Runtime.evaluate", {{"expression", script}, {"returnByValue", true}, {"userGesture", true}}, session, limit);
  if (!r) return r;
  if (r->contains("exceptionDetails")) return base::make_unexpected(std::string("the script failed"));
  auto result = r->find("result");
  if (result == r->end() || !result->is_object()) return nlohmann::json();
  return result->value("value", nlohmann::json());
}

}  // namespace platform::webview
