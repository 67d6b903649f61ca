// A terminal as the program starts it, against the stand-ins of the device
// service (loopback HTTPS) and of the machine's agent with its shell, in a
// private network namespace.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>

#include "app/connection/service_steps.h"
#include "app/connection/terminal_connection.h"
#include "app/controller/backends.h"
#include "app/testing/standins.h"
#include "base/base64.h"
#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"

namespace app::connection {
namespace {

using namespace std::chrono_literals;
using norla::testing::agent::Agent;
using norla::testing::agent::AgentOptions;
namespace te = controller::terminal_event;
namespace ti = controller::terminal_input;
namespace peer = virtualdesktop::peer;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

class TerminalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentOptions options;
    options.machine_key_seed.fill(7);
    // This stand-in serves the terminal alone: the session does not offer
    // the other channels a terminal's session opens.
    options.session.withheld_types = {"marquen.norla.privilege.v1", "marquen.norla.portforward.v1",
                                      "marquen.norla.portforward.v1.PortForwardService"};
    auto standins = testing::Standins::start(runtime_.executor(), std::move(options), kMachine);
    ASSERT_TRUE(standins) << standins.error();
    standins_ = std::move(*standins);
  }
  void TearDown() override {
    if (HasFailure()) {  // what the task and the stand-ins said, to find why
      for (auto& l : logs_.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }
    standins_.stop();
    runtime_.shutdown(2s);
    standins_ = {};
  }

  // Starts the terminal as the controller does, through the program's
  // session tasks.
  void open_terminal() {
    auto project = standins_.project(runtime_.clock().now(), kProject);
    controller::RuntimeSessionTasks tasks(runtime_.executor(),
                                          native_session_services(runtime_.executor(), standins_.stack, nullptr));
    auto [events_tx, events_rx] = base::unbounded<TerminalEvent>();
    auto [input_tx, input_rx] = base::unbounded<TerminalInput>();
    events_ = std::move(events_rx);
    input_ = std::move(input_tx);
    tasks.start_terminal(controller::TerminalStart{project, standins_.agent->machine_key(), std::string(kMachine),
                                                   std::move(events_tx), std::move(input_rx)});
  }

  // The next event, or nothing once the task ended or after `limit`.
  std::optional<TerminalEvent> next(std::chrono::seconds limit = 60s) {
    std::optional<TerminalEvent> out;
    auto r = runtime_.block_on([](base::Receiver<TerminalEvent>& rx, std::chrono::seconds limit,
                                  std::optional<TerminalEvent>& out) -> base::Task<void> {
      auto receive = [](base::Receiver<TerminalEvent>& rx) -> base::Task<std::optional<TerminalEvent>> {
        co_return co_await rx.recv();
      };
      auto got = co_await base::timeout(limit, receive(rx));
      if (got) out = std::move(*got);
    }(events_, limit, out));
    EXPECT_TRUE(r);
    return out;
  }

  // Events up to the first whose kind is T (kept in `seen_`); output on the
  // way is collected.
  template <typename T>
  const T* until(std::chrono::seconds limit = 60s) {
    for (;;) {
      auto e = next(limit);
      if (!e) return nullptr;
      if (auto* o = std::get_if<te::Output>(&*e)) output_ += o->bytes.as_string_view();
      seen_.push_back(std::move(*e));
      if (auto* t = std::get_if<T>(&seen_.back())) return t;
      if (auto* f = std::get_if<te::Failed>(&seen_.back())) ADD_FAILURE() << f->error.report;
      if (std::holds_alternative<te::Interrupted>(seen_.back())) {
        ADD_FAILURE() << "the terminal was interrupted";
        return nullptr;
      }
    }
  }
  // Output until it holds `text`.
  bool output_holds(std::string_view text) {
    while (output_.find(text) == std::string::npos) {
      auto e = next(30s);
      if (!e) return false;
      if (auto* o = std::get_if<te::Output>(&*e)) output_ += o->bytes.as_string_view();
    }
    return true;
  }

  base::Runtime runtime_{base::Runtime::Options{.workers = 2}};
  testing::Standins standins_;
  base::Receiver<TerminalEvent> events_;
  base::Sender<TerminalInput> input_;
  std::vector<TerminalEvent> seen_;
  std::string output_;
  base::testing::LogCapture logs_{base::log::Level::info};
};

TEST_F(TerminalEndToEnd, TypedInputReachesTheShellItsOutputComesBackInOrderAndACloseLeaves) {
  open_terminal();
  ASSERT_TRUE(until<te::Connecting>());
  const auto* connected = until<te::Connected>();
  ASSERT_TRUE(connected);
  const std::string connected_session = connected->text;
  EXPECT_FALSE(connected_session.empty());
  ASSERT_TRUE(until<te::Attached>());
  EXPECT_EQ(standins_.service->count(norla_testing::ServiceCall::create_session), 1u);
  EXPECT_EQ(standins_.service->requests(norla_testing::ServiceCall::create_session).at(0).body.find("desktop"),
            std::string::npos);

  // The shell computes what it prints, so the echo of the typed line does
  // not count; two lines typed at once come back in their order.
  ASSERT_TRUE(input_.send_now(ti::Input{base::Bytes::copy_from(std::string_view("echo one-$((40+2))\r"))}));
  ASSERT_TRUE(input_.send_now(ti::Input{base::Bytes::copy_from(std::string_view("echo two-$((50+5))\r"))}));
  ASSERT_TRUE(output_holds("two-55")) << output_;
  const auto one = output_.find("one-42");
  ASSERT_NE(one, std::string::npos) << output_;
  EXPECT_LT(one, output_.find("two-55")) << output_;

  ASSERT_TRUE(input_.send_now(ti::Close{}));
  ASSERT_TRUE(until<te::Closed>(20s));
  EXPECT_FALSE(next(10s)) << "the task ended and let its event sender go";
  EXPECT_TRUE(standins_.service->wait_for(norla_testing::ServiceCall::delete_participant, 1, 10s));
  // The terminal's own session is closed as well (a call this stand-in
  // answers as unknown).
  int closes = 0;
  for (const auto& r : standins_.service->requests()) {
    if (r.method == "POST" && r.path == "/api/v1/sessions/" + connected_session + ":close") ++closes;
  }
  EXPECT_EQ(closes, 1);
}

// The machine's agent crashes under an open terminal: within ten seconds
// the page shows the interruption, and a close still ends the terminal.
TEST_F(TerminalEndToEnd, AnAgentThatCrashesInterruptsThePageWithinSeconds) {
  open_terminal();
  ASSERT_TRUE(until<te::Attached>());
  ASSERT_TRUE(input_.send_now(ti::Input{base::Bytes::copy_from(std::string_view("echo up-$((1+1))\r"))}));
  ASSERT_TRUE(output_holds("up-2")) << output_;
  const auto crashed_at = std::chrono::steady_clock::now();
  standins_.agent->crash();
  ASSERT_TRUE(until<te::Interrupted>(20s));
  const auto shown_after = std::chrono::steady_clock::now() - crashed_at;
  EXPECT_LT(shown_after, 10s);
  std::printf("agent crashed: the terminal page interrupted after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()));
  ASSERT_TRUE(input_.send_now(ti::Close{}));
  ASSERT_TRUE(until<te::Closed>(20s));
}

TEST_F(TerminalEndToEnd, AMebibytePastedInPiecesReachesTheShellWhole) {
  open_terminal();
  ASSERT_TRUE(until<te::Attached>());
  // The shell reads the paste raw (no line editing, no echo) into a file and
  // reports its size and digest.
  constexpr std::size_t kSize = 1024 * 1024;
  const std::string command = "f=$(mktemp) && stty raw -echo && echo go-$((2+3)) && head -c " +
                              std::to_string(kSize) + " > \"$f\" && wc -c < \"$f\" && sha256sum < \"$f\"; rm -f \"$f\"\r";
  ASSERT_TRUE(input_.send_now(ti::Input{base::Bytes::copy_from(command)}));
  ASSERT_TRUE(output_holds("go-5")) << output_;
  // As the page sends a long paste: pieces of at most 8 KiB, in order, with
  // text beyond ASCII among them.
  std::string paste;
  for (std::size_t i = 0; paste.size() < kSize; ++i) paste += i % 100 == 0 ? "\xe4\xbd\xa0" : std::string(1, char('a' + i % 26));
  paste.resize(kSize);
  for (std::size_t at = 0; at < paste.size(); at += 8192) {
    ASSERT_TRUE(input_.send_now(ti::Input{base::Bytes::copy_from(std::string_view(paste).substr(at, 8192))}));
  }
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(paste.data()), paste.size(), digest);
  std::string hex;
  for (auto b : digest) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  ASSERT_TRUE(output_holds(hex)) << output_.substr(output_.find("go-5"));
  EXPECT_NE(output_.find(std::to_string(kSize)), std::string::npos) << output_;
  ASSERT_TRUE(input_.send_now(ti::Close{}));
  ASSERT_TRUE(until<te::Closed>(20s));
}

}  // namespace
}  // namespace app::connection
