#include "app/app.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"

namespace app {
namespace {

class Messages : public base::log::Sink {
 public:
  void write(const base::log::Record& r) override {
    std::lock_guard lock(mu);
    seen.emplace_back(r.message);
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(App, ShowPanelIsKeptForThePanelAndQuitEndsTheLoop) {
  auto sink = std::make_shared<Messages>();
  base::log::install(sink, base::log::Filter(base::log::Level::info));
  AppEventLoop loop;
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, false);
  ASSERT_TRUE(app.proxy().send(app_event::ShowPanel{}));
  ASSERT_TRUE(app.proxy().send(app_event::QuitRequested{}));
  ASSERT_TRUE(app.proxy().send(app_event::ShowPanel{}));  // after the quit: dropped
  loop.run(app);
  base::log::uninstall();
  EXPECT_TRUE(app.reveal_panel_when_ready());
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"the event loop runs", "the panel is asked to open", "quitting"}));
  EXPECT_FALSE(app.proxy().send(app_event::ShowPanel{}));
}

}  // namespace
}  // namespace app
