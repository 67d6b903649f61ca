#pragma once

// Test-only: the stand-ins the program's end-to-end tests talk to on
// loopback: the peer stack, the machine's agent, the device service that
// lists it, and an HTTP client that trusts the service.

#include <memory>
#include <string>
#include <string_view>

#include "app/controller/testing/signed_in_project.h"
#include "base/result.h"
#include "base/version.h"
#include "http/connector.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"

namespace app::testing {

struct Standins {
  std::shared_ptr<virtualdesktop::peer::NativeStack> stack;
  std::shared_ptr<norla::testing::agent::Agent> agent;
  std::unique_ptr<norla_testing::DeviceService> service;
  std::shared_ptr<http::HttpClient> http;

  // The agent made from `options`, listed by the service as `machine`.
  static base::Result<Standins, std::string> start(const base::Executor& executor,
                                                   norla::testing::agent::AgentOptions options,
                                                   std::string_view machine) {
    Standins s;
    auto stack = virtualdesktop::peer::NativeStack::start({.use_loopback = true});
    if (!stack) return base::make_unexpected(stack.error().text);
    s.stack = *stack;
    s.agent = norla::testing::agent::Agent::create(executor, s.stack, std::move(options));
    s.service = std::make_unique<norla_testing::DeviceService>(s.agent);
    s.service->add_standin_machine(std::string(machine), s.agent->machine_key());
    auto connector =
        http::build_http_client(executor, {base::Bytes::copy_from(s.service->ca_pem())}, {}, base::kUserAgent);
    if (!connector) return base::make_unexpected(connector.error().text());
    s.http = connector->http;
    return s;
  }

  // A machine with a desktop, its key made from `seed`.
  static base::Result<Standins, std::string> start_desktop(const base::Executor& executor, std::uint8_t seed,
                                                           std::string_view machine) {
    norla::testing::agent::AgentOptions options;
    options.machine_key_seed.fill(seed);
    options.desktop.emplace();
    return start(executor, std::move(options), machine);
  }

  // The device-service calls of `project`, signed in (see signed_in_project.h).
  std::shared_ptr<controller::NorlaProjectServices> project(base::Clock::time_point now,
                                                            std::string_view name) const {
    return controller::testing::signed_in_project(http, service->base_url(), now, std::string(name));
  }

  // Stops the agent and the service; the rest goes once the runtime stopped.
  void stop() {
    if (agent) agent->stop();
    service.reset();
  }
};

}  // namespace app::testing
