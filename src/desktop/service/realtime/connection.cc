/*
 * Keeps one websocket subscription to the event bus alive and turns its frames into events for the
 * controller. The outer task runs connections one after another with a pause between them; each
 * connection gets a ticket, checks the endpoint, opens the socket, authenticates and subscribes,
 * then stays in a loop until something ends it. Within a connection a separate reader feeds socket
 * items through a queue, so a single loop owns all the state: ticket, deadlines and frame ids. An
 * ending is either Finished, when the controller dropped its queue, or a text that is logged
 * before the next attempt.
 */
#include "desktop/service/realtime/connection.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/uuid.h"
#include "desktop/service/realtime/frames.h"
#include "desktop/service/realtime/websocket.h"

namespace desktop_service::realtime {
namespace {

using namespace std::chrono_literals;
using Outcome = std::variant<Finished, std::string>;

// Counted from the moment the first authenticate frame has been sent, so a slow ticket request or
// handshake does not use it up.
constexpr auto kAuthenticationLimit = 15s;
constexpr auto kPingPeriod = 20s;
// Tested only at ping ticks and must be exceeded: with nothing received since 0 s, the tick at 60
// s still pings and the one at 80 s ends the connection.
constexpr auto kSilenceLimit = 60s;
constexpr auto kRenewalRetry = 3s;
// The queue gives no signal when its receiving end goes, so the frame loop
// looks at it this often besides on every frame.
constexpr auto kControllerCheck = 1s;

Outcome ended(std::string why) { return Outcome(std::in_place_index<1>, std::move(why)); }

// Turns the setting into host, port and request target, or a display text. The host and port are
// tested before the scheme, so a foreign scheme without a port is reported as naming no host, and
// one with a port as not being wss.
base::Result<Endpoint, std::string> check_endpoint(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return base::make_unexpected("the realtime endpoint is invalid: " + parsed.error().message());
  }
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = url.scheme();
  std::optional<std::uint16_t> port;
  if (url.has_port() && !url.port().empty()) {
    // The URL grammar allows any digit string; only 1 to 65535 can be used.
    std::uint32_t value = 0;
    for (char c : url.port()) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Stopping at the first value above 65535 keeps the 32-bit sum from wrapping on a long digit
      // string; the largest value reached is 65535 * 10 + 9.
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) {
      return base::make_unexpected(std::string("the realtime endpoint names no host"));
    }
    port = static_cast<std::uint16_t>(value);
  } else if (scheme == "wss" || scheme == "https") {
    port = 443;
  } else if (scheme == "ws" || scheme == "http") {
    port = 80;
  }
  if (!url.has_authority() || url.host_address().empty() || !port) {
    return base::make_unexpected(std::string("the realtime endpoint names no host"));
  }
  if (scheme != "wss") {
    return base::make_unexpected(std::string("the realtime endpoint must use wss"));
  }
  std::string target(url.encoded_resource());
  // A request target must begin with a slash: an empty path becomes "/", and "?v=1" becomes
  // "/?v=1".
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  return Endpoint{text, url.host_address(), *port, std::move(target)};
}

// Everything but a message ends the stream, so a kind of item added later counts as an ending
// unless it is listed here.
bool is_terminal(const SocketItem& item) {
  return !std::holds_alternative<TextMessage>(item) && !std::holds_alternative<OtherMessage>(item);
}

// Reads on its own, so that the frame loop's waits can be cancelled without
// cancelling a websocket read half-way.
base::Task<void> read_frames(std::shared_ptr<RealtimeSocket> socket,
                             base::Sender<SocketItem> frames) {
  while (true) {
    SocketItem item = co_await socket->read();
    const bool last = is_terminal(item);
    // A failed send means the frame loop has dropped its end, so there is nobody left to read for.
    if (!co_await frames.send(std::move(item))) co_return;
    // Returning drops the sender, which closes the queue once the last item has been taken.
    if (last) co_return;
  }
}

using TicketResult = base::Result<eventbus::v1::RealtimeTicket, std::string>;

// Renews the ticket beside the frame loop: a slow or silent ticket request
// must not stop the pings, the silence check or the look at the controller.
base::Task<void> renew_ticket(TicketSource tickets, base::Sender<TicketResult> renewed) {
  (void)co_await renewed.send(co_await tickets());
}

// Gives the value as JSON, so a string keeps its quotes and a missing key reads "null"; the bus
// may send a code as number or string.
std::string json_text(const nlohmann::json& frame, const char* key) {
  auto it = frame.find(key);
  return it == frame.end() ? std::string("null") : it->dump();
}

// Shuts the socket when the connection ends, however it ends.
struct DropSocket {
  std::shared_ptr<RealtimeSocket> socket;
  ~DropSocket() { socket->abort(); }
};

}  // namespace

void secure_random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  // Not for secrets: the bytes only spread reconnections and name the client
  // to the bus, so the task goes on with the system's own source.
  std::random_device device;
  for (auto& b : out) b = static_cast<std::uint8_t>(device());
}

// Byte 6 gets the version 4 in its upper half and byte 8 the variant bits 10 at its top; 0xff
// becomes 0x4f and 0xbf there. The other 122 bits stay random.
std::string make_client_id(const RandomBytes& random) {
  std::array<std::uint8_t, 16> bytes{};
  random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return base::Uuid(bytes).to_string();
}

base::Task<Outcome> run_realtime_connection(const ConnectionInputs& inputs,
                                            base::Sender<RealtimeEvent>& events) {
  // The ticket comes first, so even a bad endpoint costs one ticket request per attempt.
  auto ticket = co_await inputs.tickets();
  if (!ticket) co_return ended("no ticket: " + ticket.error());
  auto endpoint = check_endpoint(inputs.endpoint);
  if (!endpoint) co_return ended(std::move(endpoint.error()));
  auto opened = co_await inputs.open(*endpoint);
  if (!opened) co_return ended(std::move(opened.error()));

  std::shared_ptr<RealtimeSocket> socket = std::move(*opened);
  auto ex = co_await base::asio::this_coro::executor;
  // Room for one item makes the reader wait until the loop has taken the previous one, so a fast
  // bus cannot pile up frames in memory here.
  auto [frames_tx, frames_rx] = base::bounded<SocketItem>(1);
  base::JoinHandle<void> reader = base::spawn(ex, read_frames(socket, std::move(frames_tx)));
  // Declared after the reader so that it is destroyed first: the socket is aborted before the
  // reader's handle goes.
  DropSocket drop{socket};

  std::uint64_t next_id = 1;
  if (!co_await socket->send_text(authenticate_frame(inputs.client_id, next_id, ticket->ticket))) {
    co_return ended("the WebSocket closed");
  }
  base::Clock& clock = base::clock_of(ex);
  const auto start = clock.now();
  bool authenticated = false;
  const auto authentication_deadline = start + kAuthenticationLimit;
  auto renewal_deadline = ticket_renewal_deadline(*ticket, clock);
  auto last_received = start;
  auto next_ping = start + kPingPeriod;
  auto [renewed_tx, renewed_rx] = base::bounded<TicketResult>(1);
  // At most one runs at a time, because its deadline stays at the maximum until the result has
  // been taken.
  base::JoinHandle<void> renewal;  // the renewal in flight, stopped with the connection

  while (true) {
    if (events.is_closed()) co_return Finished{};
    // The queues are only waited on: an item taken by a branch that then
    // loses the race to a timer of the same pass would be lost.
    auto woke = co_await base::race(
        base::RaceStart::random, frames_rx.ready(), base::sleep_until(next_ping),
        base::sleep_until(authenticated ? base::Clock::time_point::max()
                                        : authentication_deadline),
        base::sleep_until(renewal_deadline), base::sleep(kControllerCheck), renewed_rx.ready());

    // The index follows the order of the race's arguments: 0 frames, 1 ping, 2 authentication
    // limit, 3 renewal due, 4 controller check, 5 renewal result.
    switch (woke.index()) {
      case 0: {
        auto taken = frames_rx.try_recv();
        if (!taken) {
          if (taken.error() == base::TryRecvError::closed) co_return ended("the WebSocket closed");
          break;
        }
        SocketItem item = std::move(*taken);
        if (auto* close = std::get_if<CloseFrame>(&item)) {
          // The code is optional; a close without one does not match here and is reported as "no
          // code".
          if (close->code == 4401) co_return ended("the ticket expired or belongs to another user");
          co_return ended("EventBus closed the connection: " +
                          (close->code ? std::to_string(*close->code) : std::string("no code")));
        }
        if (std::holds_alternative<StreamEnded>(item)) co_return ended("the WebSocket closed");
        if (auto* failure = std::get_if<ReadFailure>(&item)) {
          co_return ended("the WebSocket failed: " + failure->text);
        }
        // Any message proves the bus alive, including those that are ignored below.
        last_received = clock.now();
        auto* text = std::get_if<TextMessage>(&item);
        if (text == nullptr) break;
        // Parsing without exceptions gives a discarded value for bad JSON, which ends the
        // connection; valid JSON of an unexpected shape is merely skipped.
        auto frame = nlohmann::json::parse(text->text, nullptr, false);
        if (frame.is_discarded()) co_return ended("EventBus sent a malformed frame");
        if (!frame.is_object()) break;
        auto type_it = frame.find("type");
        if (type_it == frame.end() || !type_it->is_string()) break;
        const std::string& type = type_it->get_ref<const std::string&>();
        if (type == "authenticated") {
          // A renewed ticket is sent as another authenticate frame, and its answer must not
          // subscribe a second time.
          if (authenticated) break;
          authenticated = true;
          if (!co_await socket->send_text(subscribe_frame(++next_id, ticket->topics))) {
            co_return ended("the WebSocket closed");
          }
        } else if (type == "subscribed") {
          if (!events.send_now(Subscribed{})) co_return Finished{};
        } else if (type == "error") {
          base::log::info(kLogTarget, "EventBus refused a request",
                          {{"code", json_text(frame, "code")},
                           {"message", json_text(frame, "message")}});
          // Before authentication an error can only concern the ticket; afterwards it is logged
          // and the connection goes on.
          if (!authenticated) co_return ended("EventBus refused the ticket");
        } else if (type == "messages") {
          auto list = frame.find("messages");
          if (list == frame.end() || !list->is_array()) break;
          for (const auto& element : *list) {
            // An element that gives no event is skipped without losing those after it.
            if (auto event = parse_realtime_event(element)) {
              if (!events.send_now(std::move(*event))) co_return Finished{};
            }
          }
        }
        break;
      }
      case 1: {
        if (auto control = socket->last_control_frame()) {
          // Control frames do not pass through the queue, so their time is fetched here; the
          // maximum keeps an older one from setting the clock back.
          last_received = std::max(last_received, *control);
        }
        if (clock.now() - last_received > kSilenceLimit) co_return ended("EventBus went silent");
        // Advancing from the planned time rather than from now keeps the ticks on a fixed grid;
        // after a slow send the next tick may already be due.
        next_ping += kPingPeriod;
        if (!co_await socket->send_text(ping_frame(++next_id))) {
          co_return ended("the WebSocket closed");
        }
        break;
      }
      case 2:
        co_return ended("EventBus did not authenticate the ticket");
      case 3:
        renewal = base::spawn(ex, renew_ticket(inputs.tickets, renewed_tx));
        // Without this the passed deadline would start another renewal on every pass.
        renewal_deadline = base::Clock::time_point::max();
        break;
      case 5: {
        auto taken = renewed_rx.try_recv();
        if (!taken) break;
        TicketResult renewed = std::move(*taken);
        if (!renewed) {
          base::log::info(kLogTarget, "the EventBus ticket was not renewed",
                          {{"error", renewed.error()}});
          // The current ticket stays in place and the connection goes on while the renewal is
          // tried again.
          renewal_deadline = clock.now() + kRenewalRetry;
          break;
        }
        ticket = std::move(renewed);
        renewal_deadline = ticket_renewal_deadline(*ticket, clock);
        // Authenticates again on the same socket; the topics of the new ticket are not subscribed.
        if (!co_await socket->send_text(
                authenticate_frame(inputs.client_id, ++next_id, ticket->ticket))) {
          co_return ended("the WebSocket closed");
        }
        break;
      }
      default:
        break;  // only to look at the controller's end again
    }
  }
}

// The inputs are taken by value so that the coroutine owns them for its whole life; each
// connection only borrows them while it is awaited here.
base::Task<void> run_realtime_task(ConnectionInputs inputs, base::Sender<RealtimeEvent> events,
                                   RandomBytes random) {
  std::uint32_t failures = 0;
  while (true) {
    Outcome outcome = co_await run_realtime_connection(inputs, events);
    if (std::holds_alternative<Finished>(outcome)) co_return;
    // Stops at the maximum, since wrapping to zero would bring back the shortest pauses.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    base::log::info(kLogTarget, "EventBus connection ended",
                    {{"error", std::get<std::string>(outcome)}, {"failures", failures}});
    std::uint8_t jitter = 0;
    random(std::span(&jitter, 1));
    co_await base::sleep(backoff_delay(failures, jitter));
    // The controller may have gone during the pause; checking here saves a ticket request for
    // nobody.
    if (events.is_closed()) co_return;
  }
}

base::Receiver<RealtimeEvent> spawn_realtime_connection(base::Executor executor,
                                                        std::string realtime_endpoint,
                                                        TicketSource tickets,
                                                        const http::Connector& connector) {
  auto [tx, rx] = base::unbounded<RealtimeEvent>();
  // The client id is made once, so every reconnection of this task presents the same one to the
  // bus.
  ConnectionInputs inputs{std::move(realtime_endpoint), make_client_id(secure_random_bytes),
                          std::move(tickets), websocket_opener(connector)};
  base::spawn(executor, run_realtime_task(std::move(inputs), std::move(tx), secure_random_bytes))
      .detach();
  return std::move(rx);
}

}  // namespace desktop_service::realtime
