/*
 * Opens the loop's page windows in a Chromium browser and turns what the browser reports into loop
 * events. `webview_context` makes the callbacks that post through the loop's proxy. `open` gets a
 * running browser from `browser()`, which starts or restarts it as needed, and wraps the new
 * window in a `ChromiumPage`, an adapter that converts the loop's types to the web view's and
 * passes the calls on. A failed start is remembered in `start_failure_`, so later opens return the
 * same text without another try.
 */
#include "app/bindings/chromium_page_opener.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "app/bindings/embedded_documents.h"
#include "app/shell/program_mark.h"
#include "base/log.h"

namespace app::bindings {

namespace {

namespace webview = platform::webview;

constexpr std::string_view kLogTarget = "marquen_norla_desktop::pages";

webview::PageKind webview_kind(const loop::PageKind& kind) {
  // Without a `default`, a compiler that checks enum switches can point out a missing case; the
  // return after the switch takes values outside the enumerators.
  switch (kind.kind) {
    case loop::PageKind::Kind::panel: return webview::PageKind::panel();
    case loop::PageKind::Kind::island: return webview::PageKind::island();
    case loop::PageKind::Kind::terminal: return webview::PageKind::terminal_window(kind.terminal_id);
  }
  return webview::PageKind::panel();
}

// A browser window as the loop drives it. Its page window id is also the
// window id the page's messages carry; the browser's windows have no other
// native handle that reaches the loop.
class ChromiumPage final : public loop::PageWindow {
 public:
  ChromiumPage(std::unique_ptr<webview::PageWindow> window, loop::PageKind kind)
      : window_(std::move(window)), kind_(kind) {}

  platform::window::WindowId window_id() const override { return window_->id(); }
  std::uint64_t native_handle() const override { return window_->id(); }
  void on_ready() override {
    base::log::info("marquen_norla_desktop", "a page is ready", {{"kind", loop::page_kind_name(kind_)}});
    window_->on_ready();
  }
  void show(const nlohmann::json& state) override { window_->show(state); }
  void push_icons(const std::vector<loop::PageIcon>& icons) override {
    std::vector<webview::PageIcon> page_icons;
    page_icons.reserve(icons.size());
    // Filled by position: name, media type, bytes. Two fields of the same type could be swapped
    // here without a compile error.
    for (const auto& i : icons) page_icons.push_back({i.name, i.media_type, i.bytes});
    window_->push_icons(page_icons);
  }
  void call(std::string_view function, const nlohmann::json& argument) override {
    window_->call(function, argument);
  }
  void reveal(std::optional<loop::Anchor> anchor) override {
    std::optional<webview::AnchorRect> rect;
    if (anchor) rect = webview::AnchorRect{anchor->left, anchor->top, anchor->right, anchor->bottom};
    window_->reveal(rect);
  }
  void set_content_height(double height) override { window_->set_content_height(height); }
  bool is_visible() const override { return window_->is_visible(); }
  void hide() override { window_->hide(); }
  void set_title(std::string_view title) override { window_->set_title(title); }
  void set_floating(bool floating) override { window_->set_floating(floating); }
  // Showing a visible window again brings it to the front with the focus;
  // a hidden one stays hidden.
  void focus() override {
    if (window_->is_visible()) window_->reveal(std::nullopt);
  }

 private:
  std::unique_ptr<webview::PageWindow> window_;
  loop::PageKind kind_;
};

// The pages are the program's own text in the program's language: a new
// profile starts with the browser's offer to translate them switched off.
// A profile the browser has written already is its own.
base::Result<void, std::string> prepare_profile(const std::filesystem::path& data_dir) {
  // Chromium keeps the settings of its first profile in this JSON file below the user data
  // directory.
  auto preferences = data_dir / "Default" / "Preferences";
  std::error_code ec;
  // An existing file is left untouched, so settings changed in the browser survive the next start.
  if (std::filesystem::exists(preferences, ec)) return {};
  std::filesystem::create_directories(preferences.parent_path(), ec);
  if (ec) return base::make_unexpected(preferences.parent_path().string() + ": " + ec.message());
  std::ofstream out(preferences, std::ios::binary | std::ios::trunc);
  out << R"({"translate":{"enabled":false}})";
  // Closed before the check because the text may still be in the stream's buffer: a full disk can
  // show up only when it is flushed. The check also catches a file that could not be opened.
  out.close();
  if (!out) return base::make_unexpected(preferences.string() + ": the browser's preferences cannot be written");
  return {};
}

}  // namespace

WebViewContext webview_context(const std::filesystem::path& user_dir, AppProxy proxy,
                               webview::AddressOpener open_address, std::function<bool()> dark_theme) {
  WebViewContext context;
  context.data_dir = user_dir / "webview";
  context.config_home = user_dir / "webview-config";
  // The proxy is captured by value, so the callback does not depend on this function's arguments.
  // A refused send is ignored: once the loop has ended, nobody is left to take the message.
  context.on_message = [proxy](webview::PageWindowId window, std::string text) {
    (void)proxy.send(app_event::PageMessage{window, std::move(text)});
  };
  // The page window's id is also its native handle for the loop.
  context.on_window_event = [proxy](webview::PageWindowId window, webview::PageWindowEvent event) {
    switch (event) {
      // Leaves the event's other fields at their defaults, while the two lost cases set them: for
      // window 7, `lost` posts {7, true, false} and `lost_shown` posts {7, true, true}.
      case webview::PageWindowEvent::closed: (void)proxy.send(app_event::PageWindowClosed{window}); break;
      case webview::PageWindowEvent::lost: (void)proxy.send(app_event::PageWindowClosed{window, true, false}); break;
      case webview::PageWindowEvent::lost_shown:
        (void)proxy.send(app_event::PageWindowClosed{window, true, true});
        break;
      case webview::PageWindowEvent::deactivated: (void)proxy.send(app_event::WindowDeactivated{window}); break;
    }
  };
  context.open_address = std::move(open_address);
  context.dark_theme = std::move(dark_theme);
  return context;
}

// Returns the browser in use, starting one if there is none. `windows_` keeps the ownership, and
// the pointer is good only until a later call finds that browser ended and drops it, so callers
// fetch it anew for each open.
base::Result<webview::ChromiumPageWindows*, std::string> ChromiumPageOpener::browser(platform::ActiveEventLoop& loop) {
  if (windows_) {
    auto health = windows_->health();
    if (health) return windows_.get();
    // It crashed or was killed; its windows were reported lost. One that
    // keeps ending soon after its start is not started again.
    const bool short_lived = std::chrono::steady_clock::now() - started_at_ < kShortLife;
    // Counts early ends in a row; one longer life sets the count back to 0. The age is taken when
    // an open notices the end, not at the end itself: a browser that dies after 5 seconds but is
    // next asked for after 2 minutes counts as long-lived.
    ended_early_ = short_lived ? ended_early_ + 1 : 0;
    // Dropped before a new one is started on the same profile directory. It also leaves `windows_`
    // empty, so after giving up, later calls go straight to the stored failure.
    windows_.reset();
    // Three early ends take the count through 1 and 2 to 3, where it stops: three starts in all,
    // and no fourth.
    if (ended_early_ >= kEarlyEndsTolerated) {
      start_failure_ = "the web view keeps ending: " + health.error();
      base::log::error(kLogTarget, "the web view is not started again", {{"error", health.error()}});
      return base::make_unexpected(*start_failure_);
    }
    base::log::warn(kLogTarget, "the web view is started again", {{"error", health.error()}});
  }
  // Nothing in this class clears the failure, so it lasts as long as the opener.
  if (start_failure_) return base::make_unexpected(*start_failure_);
  auto fail = [&](std::string text) -> base::Result<webview::ChromiumPageWindows*, std::string> {
    start_failure_ = text;
    return base::make_unexpected(std::move(text));
  };
  for (const auto& dir : {context_.data_dir, context_.config_home}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(dir.string() + ": " + ec.message());
  }
  webview::ChromiumPageWindowsOptions options;
  options.browser.executable = context_.executable;
  options.browser.user_data_dir = context_.data_dir;
  options.browser.config_home = context_.config_home;
  options.browser.window_class = context_.window_class;
  // Has to come before the start: the browser writes its own preferences when it runs, and an
  // existing file is not changed.
  if (auto prepared = prepare_profile(context_.data_dir); !prepared) return fail(prepared.error());
  // The browser's sandbox refuses to run as root.
  if (::geteuid() == 0) options.browser.extra_arguments = {"--no-sandbox", "--test-type"};
  options.documents = std::make_shared<EmbeddedDocuments>();
  options.content_security_policy = std::string(kPagesContentSecurityPolicy);
  // The callbacks are copied, not moved, because a restart fills the options from `context_`
  // again.
  options.on_message = context_.on_message;
  options.on_window_event = context_.on_window_event;
  options.open_address = context_.open_address;
  options.dark_theme = context_.dark_theme;
  // The program's mark in its dark style, as every page window wears it.
  constexpr std::uint32_t kIconSize = 64;
  options.icon = webview::WindowIcon{kIconSize, kIconSize,
                                     shell::render_mark_icon(shell::MarkStyle::Dark, kIconSize, false)};
  auto desktop = loop.desktop();
  // Recorded like the other start failures, so the desktop is not asked for again either.
  if (!desktop) return fail(desktop.error());
  options.desktop = *desktop;
  auto started = webview::ChromiumPageWindows::start(std::move(options));
  if (!started) return fail(started.error());
  windows_ = std::move(*started);
  // Taken after the start has succeeded, so the time the start took does not count towards the
  // browser's life.
  started_at_ = std::chrono::steady_clock::now();
  return windows_.get();
}

base::Result<std::unique_ptr<loop::PageWindow>, std::string> ChromiumPageOpener::open(platform::ActiveEventLoop& loop,
                                                                                    loop::PageKind kind) {
  auto windows = browser(loop);
  if (!windows) return base::make_unexpected(windows.error());
  auto window = (*windows)->open(webview_kind(kind));
  // Unlike a failed start, a window that fails to open is not remembered; the next open tries
  // again with the same browser.
  if (!window) return base::make_unexpected(window.error());
  return std::make_unique<ChromiumPage>(std::move(*window), kind);
}

}  // namespace app::bindings
