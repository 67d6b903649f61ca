// Terminal output from the terminal's event queue through its relay and the
// terminal window to the page call's script, against a plain Base64 encode
// of the same bytes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/controller.h"
#include "app/loop/event_handlers.h"
#include "app/loop/testing/fakes.h"
#include "base/base64.h"
#include "base/testing/test_runtime.h"
#include "bench/common/ratio_main.h"
#include "platform/webview/page_channel.h"

namespace {

using namespace app;

// A page window whose calls become the scripts the web view would run.
class ChannelPage final : public loop::PageWindow {
 public:
  // The channel's scripts are not run: their sizes are added to a counter that the benchmark owns,
  // so the counter must outlive the page.
  ChannelPage(platform::window::WindowId id, std::size_t* script_bytes)
      : id_(id), channel_([script_bytes](std::string script) { *script_bytes += script.size(); }) {
    // No web page loads here to report itself ready, so the channel is marked ready at once.
    channel_.mark_ready();
  }
  platform::window::WindowId window_id() const override { return id_; }
  std::uint64_t native_handle() const override { return id_; }
  void on_ready() override {}
  void show(const nlohmann::json& state) override { channel_.show(state); }
  void push_icons(const std::vector<loop::PageIcon>&) override {}
  void call(std::string_view function, const nlohmann::json& argument) override { channel_.call(function, argument); }
  void reveal(std::optional<loop::Anchor>) override {}
  void set_content_height(double) override {}
  bool is_visible() const override { return true; }
  void hide() override {}
  void set_title(std::string_view) override {}
  void focus() override {}
  void set_floating(bool) override {}

 private:
  platform::window::WindowId id_;
  platform::webview::PageChannel channel_;
};

class ChannelOpener final : public loop::PageWindowOpener {
 public:
  explicit ChannelOpener(std::size_t* script_bytes) : script_bytes_(script_bytes) {}
  // Opens a ChannelPage for whatever kind is asked, always with window id 100, and hands it the
  // shared counter.
  base::Result<std::unique_ptr<loop::PageWindow>, std::string> open(platform::ActiveEventLoop&,
                                                                    loop::PageKind) override {
    return std::make_unique<ChannelPage>(100, script_bytes_);
  }

 private:
  std::size_t* script_bytes_;
};

// Fills size bytes from a linear congruential generator with a fixed start, so both benchmarks
// work on the same bytes in every run. x wraps at 32 bits and bits 16 to 23 are taken, as the low
// bits of such a generator repeat soon. The first step gives x = 3554416254 and the byte 220.
base::Bytes output_bytes(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return base::Bytes::from_vector(std::move(v));
}

void BM_TerminalOutputToPage(benchmark::State& state) {
  std::size_t script_bytes = 0;
  ChannelOpener opener(&script_bytes);
  loop::testing::FakeShell shell;
  loop::testing::FakeSessions sessions;
  loop::testing::FakeNotifications notifications;
  base::testing::ManualClock clock;
  loop::testing::FakeLoop fake_loop;
  auto [commands, command_rx] = base::unbounded<controller::ControllerCommand>();
  loop::EventHandlers handlers({opener, shell, sessions, notifications, clock}, std::move(commands), std::nullopt,
                               [](const StartupHandshake&) -> base::Result<void, std::string> { return {}; }, false);
  auto [input_tx, input_rx] = base::unbounded<controller::TerminalInput>();
  AppEvent opened = app_event::TerminalOpened{"m1", "w1", std::move(input_tx), 7};
  // The terminal is opened before the timed loop, so the loop holds output alone.
  handlers.handle(fake_loop.loop(), opened);

  base::testing::TestRuntime rt;
  auto [events_tx, events_rx] = base::unbounded<controller::TerminalEvent>();
  auto [reports_tx, reports_rx] = base::unbounded<controller::TerminalReport>();
  // The relay's sends reach the handlers directly: the event loop's queue is
  // not part of what is measured.
  controller::AppEventSink sink = [&](AppEvent e) { return handlers.handle(fake_loop.loop(), e); };
  auto relay = rt.spawn(controller::relay_terminal_events(sink, std::move(events_rx), reports_tx, 7));

  auto bytes = output_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // One chunk is queued and the runtime then runs until nothing is left to do, so chunks do not
    // pile up from one round to the next.
    events_tx.send_now(controller::terminal_event::Output{bytes});
    rt.run_until_idle();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // Script characters per byte of output. For comparison, Base64 alone makes 1,368 characters of
  // 1,024 bytes, about 1.34. The count began before the terminal was opened, so a script sent at
  // the opening is in it too.
  state.counters["script_bytes_per_byte"] =
      static_cast<double>(script_bytes) / static_cast<double>(state.iterations() * state.range(0));
  // Replacing the sender closes the relay's queue. The run after it lets the relay see the end and
  // finish while the sink and the handlers still exist.
  events_tx = {};
  rt.run_until_idle();
}
// The baseline is registered with the same three sizes, so that like is compared with like.
BENCHMARK(BM_TerminalOutputToPage)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

// Baseline: Base64 of the same bytes.
void BM_Base64Encode(benchmark::State& state) {
  auto bytes = output_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = base::encode_base64(bytes);
    // Keeps the compiler from dropping an encode whose result nobody reads.
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

}  // namespace

NORLA_BENCH_RATIO("BM_TerminalOutputToPage", "BM_Base64Encode");
NORLA_BENCH_MAIN();
