/*
 * Gives tests a scripted surrounding for the handlers: public fields set the answers beforehand,
 * and journals, counters and records are read afterwards. A window made by the opener writes
 * through pointers into a record the opener keeps, so the record outlives the window and still
 * tells that it is gone; the opener must therefore outlive its windows. The session and
 * notification fakes store or drop what they are given and do nothing further with it. FakeLoop
 * supplies the loop handle, backed by a fake desktop that the test can reach as well.
 */
#pragma once

// Test-only: scriptable page windows and shell parts that record what the
// event loop's handlers do to them.

#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/loop/shell.h"
#include "platform/window/testing/fake_desktop.h"

namespace app::loop::testing {

// Records every operation as a line: "call output \"AAE=\"", "show {...}",
// "reveal 1,2,3,4", "title x", "focus", "hide", "ready", "height 300.4".
class FakePageWindow final : public PageWindow {
 public:
  // Either pointer may be null, and then that part goes unrecorded; otherwise what it points to
  // must outlive the window.
  FakePageWindow(platform::window::WindowId id, std::vector<std::string>* journal, bool* destroyed)
      : id_(id), journal_(journal), destroyed_(destroyed) {}
  ~FakePageWindow() override {
    if (destroyed_) *destroyed_ = true;
  }

  platform::window::WindowId window_id() const override { return id_; }
  // Differs from the window id, 1100 for window 100, so code that mixes up the two fails a
  // comparison.
  std::uint64_t native_handle() const override { return id_ + 1000; }
  void on_ready() override { log("ready"); }
  void show(const nlohmann::json& state) override { log("show " + state.dump()); }
  void push_icons(const std::vector<PageIcon>& icons) override {
    std::string line = "icons";
    for (const auto& i : icons) line += " " + i.name;
    log(line);
  }
  void call(std::string_view function, const nlohmann::json& argument) override {
    log("call " + std::string(function) + " " + argument.dump());
  }
  void reveal(std::optional<Anchor> anchor) override {
    visible_ = true;
    log(anchor ? "reveal " + std::to_string(anchor->left) + "," + std::to_string(anchor->top) + "," +
                     std::to_string(anchor->right) + "," + std::to_string(anchor->bottom)
               : std::string("reveal"));
  }
  void set_content_height(double height) override {
    std::ostringstream s;
    // A stream prints 300.4 as it stands, where std::to_string would write 300.400000.
    s << "height " << height;
    log(s.str());
  }
  bool is_visible() const override { return visible_; }
  void hide() override {
    visible_ = false;
    log("hide");
  }
  void set_title(std::string_view title) override { log("title " + std::string(title)); }
  void focus() override { log("focus"); }
  void set_floating(bool floating) override { log(floating ? "floating" : "ordinary"); }

  // Sets what is_visible answers without a journal line, unlike reveal and hide.
  void set_visible(bool v) { visible_ = v; }

 private:
  void log(std::string line) {
    if (journal_) journal_->push_back(std::move(line));
  }
  platform::window::WindowId id_;
  std::vector<std::string>* journal_;
  bool* destroyed_;
  bool visible_ = false;
};

// Opens fake page windows with ids 100, 101, ...; refuses while `refusal` is set.
class FakePageWindowOpener final : public PageWindowOpener {
 public:
  base::Result<std::unique_ptr<PageWindow>, std::string> open(platform::ActiveEventLoop&, PageKind kind) override {
    // Noted before the refusal is looked at, so a refused attempt is listed too, while it uses up
    // no window id.
    opened.push_back(kind);
    if (refusal) return base::make_unexpected(*refusal);
    auto id = next_id++;
    // A std::map does not move its elements when it grows, so the pointers handed out here hold
    // while more windows open.
    auto& w = windows[id];
    return std::make_unique<FakePageWindow>(id, &w.journal, &w.destroyed);
  }

  struct Record {
    std::vector<std::string> journal;
    bool destroyed = false;
  };
  std::vector<PageKind> opened;
  std::map<platform::window::WindowId, Record> windows;  // by window id
  std::optional<std::string> refusal;
  platform::window::WindowId next_id = 100;
};

class FakeShell final : public Shell {
 public:
  void refresh_tray_and_island(platform::ActiveEventLoop&) override { ++refreshes; }
  bool tray_icon_exists() const override { return tray_icon; }
  std::optional<Anchor> tray_icon_rect() override { return tray_rect; }

  int refreshes = 0;
  bool tray_icon = true;
  std::optional<Anchor> tray_rect;
};

class FakeSessions final : public Sessions {
 public:
  // With no key set for a machine it has no current session, so a test must fill keys before
  // events for that machine pass.
  bool is_current(std::string_view machine_id, const controller::SessionKey& key) const override {
    auto it = keys.find(std::string(machine_id));
    return it != keys.end() && it->second == key;
  }
  void focus_window(std::string_view machine_id, std::uint64_t window) override {
    journal.push_back("focus " + std::string(machine_id) + " " + std::to_string(window));
  }
  void transfer_action(std::string_view machine_id, std::string_view generation, std::string_view transfer,
                       bool dismiss) override {
    journal.push_back(std::string(dismiss ? "dismiss " : "cancel ") + std::string(machine_id) + " " +
                      std::string(generation) + " " + std::string(transfer));
  }
  bool has_trays(std::string_view machine_id) const override {
    // True for a machine with an entry in icons even if that entry holds no icon; tray_icon then
    // still returns nothing.
    return icons.contains(std::string(machine_id));
  }
  std::optional<SessionTrayIcon> tray_icon(std::string_view machine_id, std::uint64_t icon_id) const override {
    auto it = icons.find(std::string(machine_id));
    if (it == icons.end()) return std::nullopt;
    auto icon = it->second.find(icon_id);
    if (icon == it->second.end()) return std::nullopt;
    return icon->second;
  }
  void set_open_tray_menu(std::string_view machine_id, std::uint64_t icon_id) override {
    open_menu = std::pair{std::string(machine_id), icon_id};
  }
  void send_tray_request(std::string_view machine_id, desktop::session::TrayRequest request) override {
    requests.emplace_back(std::string(machine_id), std::move(request));
  }

  std::map<std::string, controller::SessionKey> keys;
  std::map<std::string, std::map<std::uint64_t, SessionTrayIcon>> icons;
  std::optional<std::pair<std::string, std::uint64_t>> open_menu;
  std::vector<std::pair<std::string, desktop::session::TrayRequest>> requests;
  std::vector<std::string> journal;
};

class FakeNotifications final : public NotificationService {
 public:
  // The sender is taken by value and dropped when the call ends.
  void create(std::string_view machine_id, std::string session_id, std::string machine_name,
              base::Sender<controller::HostEvent>) override {
    journal.push_back("create " + std::string(machine_id) + " " + session_id + " " + machine_name);
  }
  void post(std::string_view machine_id, std::unique_ptr<controller::notes::Notification>) override {
    journal.push_back("post " + std::string(machine_id));
  }
  void take(std::string_view machine_id, std::uint64_t id) override {
    journal.push_back("take " + std::string(machine_id) + " " + std::to_string(id));
  }
  void remove(std::string_view machine_id) override { journal.push_back("remove " + std::string(machine_id)); }
  bool show_native(const platform::notifications::Event&, bool panel_exists, std::uint64_t panel_handle) override {
    journal.push_back("native " + std::to_string(panel_exists) + " " + std::to_string(panel_handle));
    // The test decides the answer through reveal_on_native; the handler takes true as the sign to
    // reveal the panel.
    return reveal_on_native;
  }

  std::vector<std::string> journal;
  bool reveal_on_native = false;
};

// A running loop's handle over the fake desktop.
class FakeLoop {
 public:
  // The factory notes the raw pointer before ownership passes on, which gives the test its way to
  // the desktop. It captures this, so a FakeLoop must stay where it was built.
  FakeLoop()
      : slot_([this]() -> base::Result<std::unique_ptr<platform::window::Desktop>, std::string> {
          auto d = std::make_unique<platform::window::testing::FakeDesktop>();
          desktop_ = d.get();
          return std::unique_ptr<platform::window::Desktop>(std::move(d));
        }),
        loop_(slot_) {}
  platform::ActiveEventLoop& loop() { return loop_; }
  // desktop_ is null until the factory has run, so the loop is asked for its desktop first; the
  // result itself is not needed.
  platform::window::testing::FakeDesktop& desktop() {
    (void)loop_.desktop();
    return *desktop_;
  }

 private:
  // Stands before slot_ so that its null initialiser runs first and cannot wipe a pointer set by
  // the factory; slot_ in turn stands before loop_, which is built from it.
  platform::window::testing::FakeDesktop* desktop_ = nullptr;
  platform::detail::DesktopSlot slot_;
  platform::ActiveEventLoop loop_;
};

}  // namespace app::loop::testing
