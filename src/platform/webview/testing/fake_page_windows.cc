/*
 * Keeps page windows in memory for tests. Opening one makes a state record shared by the window,
 * which writes to it, and the factory, which keeps it by id for the test to read. Scripts pass
 * through a PageChannel and sizes through a PageGeometry, whose answers end up in the record.
 */
#include "platform/webview/testing/fake_page_windows.h"

#include "platform/webview/page_geometry.h"

namespace platform::webview::testing {

namespace {

class FakePageWindow final : public PageWindow {
 public:
  // Uses state_ after the parameter was moved into it; this relies on state_ being declared before
  // channel_ and geometry_.
  FakePageWindow(PageWindowId id, std::shared_ptr<FakePageState> state)
      : id_(id),
        state_(std::move(state)),
        channel_([s = state_](std::string script) { s->scripts.push_back(std::move(script)); }),
        geometry_(state_->kind.page) {
    state_->content_height = geometry_.content_height();
  }
  // The factory's share keeps the record alive, so a test can still read it after this.
  ~FakePageWindow() override {
    state_->closed = true;
    state_->visible = false;
    state_->journal.push_back("closed");
  }

  PageWindowId id() const override { return id_; }
  const PageKind& kind() const override { return state_->kind; }
  void on_ready() override { channel_.mark_ready(); }
  bool ready() const override { return channel_.ready(); }
  void call(std::string_view function, const nlohmann::json& argument) override { channel_.call(function, argument); }
  void show(const nlohmann::json& state) override { channel_.show(state); }
  void push_icons(const std::vector<PageIcon>& icons) override { channel_.push_icons(icons); }
  void reveal(std::optional<AnchorRect> anchor) override {
    geometry_.set_anchor(anchor);
    // Taken back from the geometry, not from the argument, so the record shows the anchor in
    // force.
    state_->anchor = geometry_.anchor();
    state_->visible = true;
    state_->journal.push_back("reveal");
    // Written straight to the record, past the channel, so it is not held until ready.
    state_->scripts.push_back("window.marquen.revealed && window.marquen.revealed()");
  }
  void set_content_height(double height) override {
    // A height the geometry turns down leaves neither a new value nor a journal entry.
    if (!geometry_.set_content_height(height)) return;
    state_->content_height = geometry_.content_height();
    if (state_->visible) state_->journal.push_back("layout");
  }
  double content_height() const override { return geometry_.content_height(); }
  bool is_visible() const override { return state_->visible; }
  void hide() override {
    state_->visible = false;
    state_->journal.push_back("hide");
  }
  void set_title(std::string_view title) override {
    state_->title = std::string(title);
    state_->journal.push_back("title:" + state_->title);
  }
  void set_floating(bool floating) override { state_->journal.push_back(floating ? "floating" : "ordinary"); }

 private:
  PageWindowId id_;
  std::shared_ptr<FakePageState> state_;
  PageChannel channel_;
  PageGeometry geometry_;
};

}  // namespace

base::Result<std::unique_ptr<PageWindow>, std::string> FakePageWindows::open(const PageKind& kind) {
  // The failure is used up by one open and takes no id.
  if (next_failure_) {
    auto error = std::move(*next_failure_);
    next_failure_.reset();
    return base::make_unexpected(std::move(error));
  }
  auto state = std::make_shared<FakePageState>();
  state->kind = kind;
  // A terminal counts as visible from the start; the others wait for reveal.
  state->visible = kind.page == PageKind::Page::Terminal;
  PageWindowId id = next_id_++;
  states_[id] = state;
  return std::unique_ptr<PageWindow>(new FakePageWindow(id, std::move(state)));
}

// The map is sorted and ids only grow, so this is the order of opening.
std::vector<PageWindowId> FakePageWindows::opened() const {
  std::vector<PageWindowId> out;
  for (const auto& [id, s] : states_) out.push_back(id);
  return out;
}

}  // namespace platform::webview::testing
