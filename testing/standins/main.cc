// norla-standins: the stand-ins of the account service, the device service,
// the event bus and the agents of a project's machines on loopback, for
// running the client against them. The project has three machines: "Stand-in
// machine" (a seamless desktop and terminals, with port forwarding and the
// SSH agent allowed), "Stand-in second desktop" (a seamless desktop only)
// and "Stand-in offline machine", listed offline. Prints where each listens,
// the test authority's certificate file, the project, the first machine, its
// session and key as KEY=VALUE lines, then runs until interrupted, printing
// one line per event it announces ("privilege_requested=ID",
// "privilege_decided=ID STATE", "participant_ended=SESSION PARTICIPANT
// REASON"). With --desktop-toml it writes the client's settings file that
// points the client's service names at the stand-ins, with --issuer as the
// identity provider. The agents show seamless desktops unless "--desktop
// off" is given; what they receive is logged to standard error as JSON
// lines. "POST /test/privilege-requests" at the device service raises a
// privilege request on the first machine; "POST /test/agent:stop" stops the
// agents as stopping agents do and lists their machines offline
// ("agent_stopped" is printed), "POST /test/agent:crash" makes them vanish
// without a word ("agent_crashed"), while the services stay. With
// "--until-stdin-closes on" it also stops once its standard input ends, so
// that it never outlives the process that holds that open. With
// "--agent-netns PATH" the agents' peer connections live in that network
// namespace (the agent side of an emulated link) while the services stay in
// the process's own.
//
//   norla-standins [--port N] [--ca-file PATH] [--machine-id UUID]
//                  [--issuer URL] [--client-id ID] [--desktop-toml PATH]
//                  [--greeting-fault NAME] [--close-after-hello CODE:PHRASE]
//                  [--desktop on|off] [--ssh-agent-socket PATH]
//                  [--until-stdin-closes on|off] [--agent-netns PATH]

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/log_json.h"
#include "base/runtime.h"
#include "testing/agent/agent.h"
#include "testing/agent/random_bytes.h"
#include "testing/eventbus/event_bus.h"
#include "testing/service/account_service.h"
#include "testing/service/device_service.h"
#include "testing/service/machine_agents.h"
#include "testing/tls/test_certificates.h"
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

// The client's own service names, which its "addresses" setting maps to
// 127.0.0.1.
constexpr const char* kAccountHost = "account.norla.invalid";
constexpr const char* kDeviceServiceHost = "api.norla.invalid";
constexpr const char* kEventBusHost = "events.norla.invalid";

struct Options {
  std::uint16_t port = 0;
  std::string ca_file;
  std::string machine_id = "5b0d7c62-8f3e-4a1b-9c2d-7e6f5a4b3c21";
  std::string issuer;
  std::string client_id = "marquen-norla-desktop";
  std::string desktop_toml;
  GreetingFault fault = GreetingFault::none;
  std::optional<marquen::norla::session::v1::Close> close_after_hello;
  bool desktop = true;
  // Where programs on the first machine find the forwarded SSH agent.
  std::string ssh_agent_socket;
  bool until_stdin_closes = false;
  // The network namespace of the agents' peer connections; empty: this one.
  std::string agent_netns;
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
            << "usage: norla-standins [--port N] [--ca-file PATH] [--machine-id UUID] [--issuer URL]"
               " [--client-id ID] [--desktop-toml PATH] [--greeting-fault NAME]"
               " [--close-after-hello CODE:PHRASE] [--desktop on|off] [--ssh-agent-socket PATH]"
               " [--until-stdin-closes on|off] [--agent-netns PATH]\n";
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
      auto id = base::Uuid::parse(value);
      if (!id) return "bad machine id, expected a UUID";
      o.machine_id = id->to_string();
    } else if (arg == "--issuer") {
      o.issuer = std::string(value);
    } else if (arg == "--client-id") {
      o.client_id = std::string(value);
    } else if (arg == "--desktop-toml") {
      o.desktop_toml = std::string(value);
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
    } else if (arg == "--ssh-agent-socket") {
      o.ssh_agent_socket = std::string(value);
    } else if (arg == "--until-stdin-closes") {
      if (value != "on" && value != "off") return "bad until-stdin-closes, expected on or off";
      o.until_stdin_closes = value == "on";
    } else if (arg == "--agent-netns") {
      o.agent_netns = std::string(value);
    } else {
      return "unknown option " + std::string(arg);
    }
  }
  return std::nullopt;
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Endpoints {
  std::string account_api;
  std::string norla_api;
  std::string eventbus_api;
  std::string eventbus_realtime;
};

bool write_desktop_toml(const Options& o, const Endpoints& e, const std::string& ca_file) {
  std::ofstream out(o.desktop_toml, std::ios::binary | std::ios::trunc);
  out << "# The client against the stand-ins on this machine (norla-standins).\n"
      << "issuer = " << toml_string(o.issuer) << "\n"
      << "client_id = " << toml_string(o.client_id) << "\n"
      << "account_api = " << toml_string(e.account_api) << "\n"
      << "norla_api = " << toml_string(e.norla_api) << "\n"
      << "eventbus_api = " << toml_string(e.eventbus_api) << "\n"
      << "eventbus_realtime = " << toml_string(e.eventbus_realtime) << "\n"
      << "ca_files = [" << toml_string(ca_file) << "]\n"
      << "\n[addresses]\n";
  for (const char* host : {kAccountHost, kDeviceServiceHost, kEventBusHost}) {
    out << toml_string(host) << " = \"127.0.0.1\"\n";
  }
  out.close();
  return static_cast<bool>(out);
}

base::Timestamp now_timestamp() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return base::Timestamp{s.count(), 0};
}

// One machine of the project. `terminal`: it offers terminals besides its
// desktop.
struct MachineListing {
  base::Uuid id;
  std::string name;
  std::string hostname;
  bool terminal = false;
  bool online = true;
};

norla::v1::MachineResource machine_of(const MachineListing& listing, std::span<const std::uint8_t> key) {
  utsname u{};
  uname(&u);
  auto feature = [](const char* name) {
    return norla::v1::MachineFeature{{}, name, "", norla::v1::MachineFeatureState::available};
  };
  norla::v1::MachineResource m;
  m.agent_version = "0.1.0-standin";
  m.architecture = u.machine;
  m.created_at = now_timestamp();
  m.features = {feature("marquen.norla.virtualdesktop.host.v1")};
  if (listing.terminal) m.features.push_back(feature("marquen.norla.host.v1"));
  m.hostname = listing.hostname;
  m.id = listing.id;
  m.kernel_release = u.release;
  m.name = listing.name;
  m.online = listing.online;
  m.operating_system = norla::v1::OperatingSystem{"debian", "Debian GNU/Linux 12 (bookworm)", "12"};
  m.public_key = base::encode_base64(key);
  m.updated_at = m.created_at;
  return m;
}

// What each announced event prints on standard output.
std::string event_line(const norla_testing::ServiceEvent& e, const norla_testing::DeviceService& service) {
  const auto parsed = nlohmann::json::parse(e.data, nullptr, false);
  auto data = [&](const char* key) {
    auto it = parsed.is_object() ? parsed.find(key) : parsed.end();
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (e.name == "marquen.norla.privilege.requested") return "privilege_requested=" + data("id");
  if (e.name == "marquen.norla.privilege.decided") {
    auto id = base::Uuid::parse(data("id"));
    auto request = id ? service.privilege_request(*id) : std::nullopt;
    return "privilege_decided=" + data("id") + " " +
           std::string(request ? json::name_of(request->state) : "unknown");
  }
  if (e.name == "marquen.norla.participant.ended") {
    return "participant_ended=" + data("session_id") + " " + data("participant_id") + " " + data("reason");
  }
  return "event=" + e.name;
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

  // The stack's threads, and with them its sockets, belong to the namespace
  // of the thread that starts it.
  std::optional<base::Result<std::shared_ptr<virtualdesktop::peer::NativeStack>, virtualdesktop::peer::NativeError>>
      started;
  std::string netns_error;
  std::thread([&] {
    if (!options.agent_netns.empty()) {
      const int fd = ::open(options.agent_netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        netns_error = "cannot enter " + options.agent_netns + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    started = virtualdesktop::peer::NativeStack::start({.use_loopback = true});
  }).join();
  if (!started) {
    std::cerr << "norla-standins: " << netns_error << "\n";
    return 1;
  }
  auto stack = std::move(*started);
  if (!stack) {
    std::cerr << "norla-standins: " << stack.error().text << "\n";
    return 1;
  }
  base::Runtime runtime(base::Runtime::Options{.workers = 2});
  // A crashed agent's sockets fail their sends; that must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto machine_id = *base::Uuid::parse(options.machine_id);
  const MachineListing first{machine_id, "Stand-in machine", "standin-machine", true};
  const MachineListing second{*base::Uuid::parse("7c1e9a44-2b3d-4f5e-8a6b-0c1d2e3f4a5b"), "Stand-in second desktop",
                              "standin-desktop"};
  const MachineListing offline{*base::Uuid::parse("9e8d7c6b-5a4f-4e3d-9c2b-1a0f9e8d7c6b"), "Stand-in offline machine",
                               "standin-offline", false, false};
  const std::filesystem::path ssh_socket =
      !options.ssh_agent_socket.empty()
          ? std::filesystem::path(options.ssh_agent_socket)
          : std::filesystem::temp_directory_path() / ("norla-standins-ssh-" + std::to_string(getpid()) + ".sock");

  // A fresh key per machine and run; only the public halves are shown.
  auto make_agent = [&](bool first_machine) {
    norla::testing::agent::AgentOptions agent_options;
    agent_options.machine_key_seed = norla::testing::agent::random_array<32>();
    if (options.desktop) agent_options.desktop = norla::testing::agent::DesktopOptions{.tray = true};
    if (first_machine) {
      agent_options.greeting_fault = options.fault;
      agent_options.session.close_after_hello = options.close_after_hello;
      agent_options.port_forward = norla::testing::agent::PortForwardAgentOptions{};
      agent_options.ssh_agent = norla::testing::agent::SshAgentMachineOptions{ssh_socket, std::nullopt};
    }
    return norla::testing::agent::Agent::create(runtime.executor(), *stack, std::move(agent_options));
  };
  std::vector<std::shared_ptr<norla::testing::agent::Agent>> agents = {make_agent(true), make_agent(false)};
  auto machine_agents = std::make_shared<norla_testing::MachineAgents>();
  machine_agents->add(first.id, agents[0]);
  machine_agents->add(second.id, agents[1]);
  // One authority for every stand-in, so that one "ca_files" entry covers them.
  auto authority = std::make_shared<const norla_testing::TestAuthority>("norla stand-ins authority");
  const std::string scoped_token = base::encode_base64(norla::testing::agent::random_array<32>());

  norla_testing::DeviceServiceOptions service_options;
  service_options.port = options.port;
  service_options.host = kDeviceServiceHost;
  service_options.ca_file = options.ca_file;
  service_options.authority = authority;
  service_options.bearer_token = scoped_token;
  // The signed-in account is the user the device service authorizes.
  const std::string user_id = service_options.user_id;
  auto service = std::make_unique<norla_testing::DeviceService>(machine_agents, std::move(service_options));
  service->add_machine(machine_of(first, agents[0]->machine_key()));
  service->add_machine(machine_of(second, agents[1]->machine_key()));
  service->add_machine(machine_of(offline, norla::testing::agent::random_array<32>()));
  const auto session_id = service->add_session(options.machine_id);

  account::v1::ProjectResource project;
  project.created_at = now_timestamp();
  project.created_by = user_id;
  project.description = "The project of the stand-in machines";
  project.id = *base::Uuid::parse("0f8e2d4c-6a1b-4c3d-8e5f-9a0b1c2d3e4f");
  project.name = "Stand-in project";
  project.slug = "standin";
  project.updated_at = project.created_at;
  norla_testing::AccountServiceOptions account_options;
  account_options.host = kAccountHost;
  account_options.authority = authority;
  account_options.account.created_at = now_timestamp();
  account_options.account.email = "test@example.com";
  account_options.account.email_verified_at = account_options.account.created_at;
  account_options.account.first_name = "Test";
  account_options.account.id = user_id;
  account_options.account.last_name = "User";
  account_options.projects = {project};
  account_options.scoped_token = scoped_token;
  norla_testing::AccountService accounts(std::move(account_options));

  norla_testing::EventBus bus(norla_testing::EventBusOptions{
      .host = kEventBusHost, .authority = authority, .bearer_token = scoped_token});

  std::mutex out_mu;
  service->set_event_publisher([&, svc = service.get()](const norla_testing::ServiceEvent& e) {
    bus.publish(e.name, e.data);
    auto line = event_line(e, *svc);
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
  });

  auto announce = [&](const char* line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
  };
  // The service lists the machines offline first, so that a participant
  // that comes back after the agents' Close hears so.
  service->set_test_action("agent:stop", [&, svc = service.get()] {
    for (const auto& listing : {first, second}) svc->set_machine_online(listing.id, false);
    base::spawn_detached(runtime.executor(), [](std::vector<std::shared_ptr<norla::testing::agent::Agent>> all,
                                                std::function<void()> done) -> base::Task<void> {
      for (const auto& a : all) co_await a->shut_down();
      done();
    }(agents, [&] { announce("agent_stopped"); }));
  });
  service->set_test_action("agent:crash", [&] {
    for (const auto& a : agents) a->crash();
    announce("agent_crashed");
  });

  const Endpoints endpoints{accounts.host_url(), service->host_url(), bus.api_url(), bus.realtime_url()};
  if (!options.desktop_toml.empty() && !write_desktop_toml(options, endpoints, service->ca_file())) {
    std::cerr << "norla-standins: cannot write " << options.desktop_toml << "\n";
    return 1;
  }
  {
    std::lock_guard lock(out_mu);
    std::cout << "account_url=" << endpoints.account_api << "\n"
              << "service_url=" << service->base_url() << "\n"
              << "service_host_url=" << endpoints.norla_api << "\n"
              << "eventbus_url=" << endpoints.eventbus_api << "\n"
              << "realtime_url=" << endpoints.eventbus_realtime << "\n"
              << "privilege_url=" << service->base_url() << "/test/privilege-requests\n"
              << "agent_stop_url=" << service->base_url() << "/test/agent:stop\n"
              << "agent_crash_url=" << service->base_url() << "/test/agent:crash\n"
              << "ssh_agent_socket=" << ssh_socket.string() << "\n"
              << "ca_file=" << service->ca_file() << "\n"
              << "project_id=" << project.id.to_string() << "\n"
              << "machine_id=" << options.machine_id << "\n"
              << "session_id=" << session_id << "\n"
              << "desktop=" << (options.desktop ? "on" : "off") << "\n";
    if (!options.desktop_toml.empty()) std::cout << "desktop_toml=" << options.desktop_toml << "\n";
    std::cout << "machine_key=" << base::encode_base64(agents[0]->machine_key()) << "\n" << std::flush;
  }

  if (options.until_stdin_closes) {
    // Ends the wait below the way an interrupt does.
    std::thread([] {
      char buf[256];
      while (read(0, buf, sizeof buf) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::cerr << "norla-standins: stopping\n";
  service->set_event_publisher({});
  service->set_test_action("agent:stop", {});
  service->set_test_action("agent:crash", {});
  service.reset();
  machine_agents.reset();
  for (const auto& a : agents) a->stop();
  runtime.shutdown(std::chrono::seconds(2));
  agents.clear();
  stack->reset();
  base::log::uninstall();
  return 0;
}
