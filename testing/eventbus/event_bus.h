#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/tls/test_certificates.h"

// A stand-in of the event bus for tests, on 127.0.0.1: realtime tickets over
// HTTPS ("POST /api/v1/realtime/tickets") and the realtime websocket over TLS
// ("/realtime"), where an authenticated, subscribed connection receives the
// published events of its topics in "messages" frames. The topics of a
// ticket are the event names asked for.
namespace norla_testing {

struct EventBusOptions {
  // 0: any free port.
  std::uint16_t api_port = 0;
  std::uint16_t realtime_port = 0;
  // The host name the certificate names besides 127.0.0.1.
  std::string host = "events.norla.test";
  std::shared_ptr<const TestAuthority> authority;
  // The bearer token a ticket request must carry (the project-scoped token).
  std::string bearer_token;
  std::chrono::seconds ticket_lifetime{3600};
};

class EventBus {
 public:
  explicit EventBus(EventBusOptions options);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // "https://<host>:<api port>".
  std::string api_url() const;
  // "wss://<host>:<realtime port>/realtime".
  std::string realtime_url() const;
  std::uint16_t api_port() const;
  std::uint16_t realtime_port() const;

  // Sends the event (its data a JSON object text) to every connection
  // subscribed to it; returns at once.
  void publish(const std::string& event, const std::string& data);

  // Connections whose subscription stands now.
  std::size_t subscribed() const;
  // Waits in real time until `n` connections are subscribed.
  bool wait_subscribed(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace norla_testing
