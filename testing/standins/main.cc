// norla-standins: the device service stand-in and the agent stand-in on
// loopback, for starting the client against them by hand. Prints where the
// service listens, the test authority's certificate file, the session and
// the machine key the client must expect, then runs until interrupted. The
// agent shows a seamless desktop unless "--desktop off" is given; what it
// receives is logged to standard error as JSON lines.
//
//   norla-standins [--port N] [--ca-file PATH] [--machine-id ID]
//                  [--greeting-fault NAME] [--close-after-hello CODE:PHRASE]
//                  [--desktop on|off]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/log.h"
#include "base/log_json.h"
#include "base/runtime.h"
#include "testing/agent/agent.h"
#include "testing/agent/random_bytes.h"
#include "testing/service/device_service.h"
#include "virtualdesktop/peer/native_peer_connection.h"

namespace {

using norla::testing::agent::GreetingFault;

const std::map<std::string_view, GreetingFault>& greeting_faults() {
  static const std::map<std::string_view, GreetingFault> faults = {
      {"none", GreetingFault::none},
      {"never-greet", GreetingFault::never_greet},
      {"never-answer", GreetingFault::never_answer},
      {"wrong-key", GreetingFault::wrong_key},
      {"wrong-attestation", GreetingFault::wrong_attestation},
      {"wrong-fingerprint", GreetingFault::wrong_fingerprint},
      {"wrong-participant", GreetingFault::wrong_participant},
      {"wrong-epoch", GreetingFault::wrong_epoch},
      {"wrong-authorization", GreetingFault::wrong_authorization},
      {"short-challenge", GreetingFault::short_challenge},
      {"zero-limits", GreetingFault::zero_limits},
      {"second-greeting", GreetingFault::second_greeting},
      {"bad-answer", GreetingFault::bad_answer},
  };
  return faults;
}

struct Options {
  std::uint16_t port = 0;
  std::string ca_file;
  std::string machine_id = "machine-1";
  GreetingFault fault = GreetingFault::none;
  std::optional<marquen::norla::session::v1::Close> close_after_hello;
  bool desktop = true;
};

// Log records as JSON lines on standard error.
class StderrSink final : public base::log::Sink {
 public:
  void write(const base::log::Record& r) override {
    auto line = base::log::format_json_line(r);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override { std::fflush(stderr); }

 private:
  std::mutex mu_;
};

int usage(std::string_view problem) {
  std::cerr << "norla-standins: " << problem << "\n"
            << "usage: norla-standins [--port N] [--ca-file PATH] [--machine-id ID] [--greeting-fault NAME]"
               " [--close-after-hello CODE:PHRASE] [--desktop on|off]\n";
  return 2;
}

std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return "missing value after " + std::string(arg);
    std::string_view value = argv[++i];
    if (arg == "--port") {
      auto p = number(value, 65535);
      if (!p) return "bad port";
      o.port = static_cast<std::uint16_t>(*p);
    } else if (arg == "--ca-file") {
      o.ca_file = std::string(value);
    } else if (arg == "--machine-id") {
      o.machine_id = std::string(value);
    } else if (arg == "--greeting-fault") {
      auto it = greeting_faults().find(value);
      if (it == greeting_faults().end()) return "unknown greeting fault " + std::string(value);
      o.fault = it->second;
    } else if (arg == "--close-after-hello") {
      auto colon = value.find(':');
      auto code = number(value.substr(0, colon), 9);
      if (colon == std::string_view::npos || !code) return "bad close, expected CODE:PHRASE with CODE 0-9";
      marquen::norla::session::v1::Close close;
      close.reason = static_cast<marquen::norla::session::v1::CloseReason>(*code);
      close.reason_phrase = std::string(value.substr(colon + 1));
      o.close_after_hello = close;
    } else if (arg == "--desktop") {
      if (value != "on" && value != "off") return "bad desktop, expected on or off";
      o.desktop = value == "on";
    } else {
      return "unknown option " + std::string(arg);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto problem = parse(argc, argv, options)) return usage(*problem);

  // Interrupts are taken by sigwait below, not by any thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  base::log::install(std::make_shared<StderrSink>(), base::log::Filter(base::log::Level::info));

  auto stack = virtualdesktop::peer::NativeStack::start({.use_loopback = true});
  if (!stack) {
    std::cerr << "norla-standins: " << stack.error().text << "\n";
    return 1;
  }
  base::Runtime runtime(base::Runtime::Options{.workers = 2});

  norla::testing::agent::AgentOptions agent_options;
  // A fresh machine key per run; only its public half is shown.
  agent_options.machine_key_seed = norla::testing::agent::random_array<32>();
  agent_options.greeting_fault = options.fault;
  agent_options.session.close_after_hello = options.close_after_hello;
  if (options.desktop) agent_options.desktop = norla::testing::agent::DesktopOptions{};
  auto agent = norla::testing::agent::Agent::create(runtime.executor(), *stack, std::move(agent_options));

  auto service = norla_testing::start_device_service(agent, options.port, options.ca_file);
  const auto session_id = service->add_session(options.machine_id);

  std::cout << "service_url=" << service->base_url() << "\n"
            << "service_host_url=" << service->host_url() << "\n"
            << "ca_file=" << service->ca_file() << "\n"
            << "machine_id=" << options.machine_id << "\n"
            << "session_id=" << session_id << "\n"
            << "desktop=" << (options.desktop ? "on" : "off") << "\n"
            << "machine_key=" << base::encode_base64(agent->machine_key()) << "\n"
            << std::flush;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::cerr << "norla-standins: stopping\n";
  service.reset();
  agent->stop();
  runtime.shutdown(std::chrono::seconds(2));
  agent.reset();
  stack->reset();
  base::log::uninstall();
  return 0;
}
