/*
 * Drives whole seamless sessions over an in-memory connection pair, with the test playing both the
 * agent and the window host, and checks what the session sends and reports. The fixture starts the
 * session task when it is built; greet then answers its hello, and after that host events go in by
 * one queue, agent messages by the channels, and reports come out through a sink that records
 * them. Time is virtual, so timers fire when a test advances the clock or waits on the runtime.
 * The order matters: greet has to run before a test uses a channel by its label, and the runtime
 * has to go idle before recorded events are read. The last test leaves the session aside and runs
 * one reader on its own.
 */
#include "desktop/session/seamless/loop/seamless_session.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/frames/fresh_frame_pacer.h"
#include "desktop/session/seamless/loop/session_state.h"
#include "desktop/session/seamless/readers/readers.h"
#include "desktop/session/seamless/testing/fake_neighbours.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "norla/proto/application/application_listing.h"
#include "norla/proto/privilege/privilege_decision.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace sv1 = ::marquen::norla::session::v1;

// This order is not the one in which the session opens the channels; the set-up test pins that
// one. Tests that need more, such as the clipboard or privilege channels, append to a copy.
const std::vector<std::string> kFullDesktop = {
    "marquen.norla.virtualdesktop.display.v1", "marquen.norla.virtualdesktop.window.v1",
    "marquen.norla.virtualdesktop.draw.v1",    "marquen.norla.virtualdesktop.input.v1",
    "marquen.norla.virtualdesktop.cursor.v1",  "marquen.norla.virtualdesktop.application.v1.ApplicationService",
};

// A seamless session over an in-memory connection pair; the test plays the
// agent's end and reads what the session reports.
struct SessionFixture {
  // Declared first and so destroyed last, after the task, connections and channels that run on it.
  TestRuntime rt;
  // The client end goes into the session's participant; the agent end stays with the test, which
  // opens frame channels on it.
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents agent_relay;
  // Held as a member so that the link lasts as long as the fixture, not just the constructor.
  std::optional<tt::LoopbackLink> link;
  // The participant given to the session subscribes to this same sender, so a test can end the
  // session from outside by recording an end here.
  std::shared_ptr<EndReasonSender> end = std::make_shared<EndReasonSender>();
  std::shared_ptr<testing::FakeNeighbours> neighbours = std::make_shared<testing::FakeNeighbours>();
  // The sending end of the session's host queue. Replacing it with an empty sender drops it, which
  // the session takes as the host going away.
  base::Sender<HostEvent> host;
  // Guards the events: the sink locks it to append and events_of locks it to copy.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<SeamlessEvent>> events = std::make_shared<std::vector<SeamlessEvent>>();
  std::shared_ptr<bool> left = std::make_shared<bool>(false);
  std::shared_ptr<Participant> kept = std::make_shared<Participant>();
  // The optional stays empty until run_seamless_session has returned, so it may be read only after
  // the task is joined.
  std::shared_ptr<std::optional<base::Result<void, SessionError>>> result =
      std::make_shared<std::optional<base::Result<void, SessionError>>>();
  base::JoinHandle<void> task;
  // Accepting a second channel of the same label would replace the first here, while the list
  // below would keep both entries.
  std::map<std::string, transport::Channel> channels;  // the agent's ends, by label
  std::vector<std::string> opened;                     // labels in the order the session opened them

  SessionFixture() {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    // The relays are crossed: what the client end emits is delivered to the agent end, and the
    // other way round. Channels opened by one side thus turn up in the incoming queue of the
    // other.
    auto client_relay = tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    // The 1 numbers this link; the path-loss test names it when it loses the path and connects its
    // successor as 2.
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);

    Participant p;
    p.connection = client;
    p.incoming_channels = std::move(client_relay.incoming);
    p.end_reason_sender = end;
    p.end_reason = end->subscribe();
    // The same id that greet puts in the server hello, and that the read-only test names as
    // driver.
    p.participant_id = 42;
    auto [tx, rx] = base::unbounded<HostEvent>();
    host = std::move(tx);
    // The sink and the leave function start out empty and are filled in below, before the session
    // is moved into its task.
    SeamlessSession s{std::move(p), std::make_shared<CanvasMap>(), {}, std::move(rx), neighbours, {}};
    // Copies the shared pointers instead of capturing the fixture, so the sink stays usable
    // however long the session holds it.
    s.sink = make_event_sink([mu = mu, events = events](SeamlessEvent e) {
      std::lock_guard lock(*mu);
      events->push_back(std::move(e));
    });
    // The participant is kept, as a leave's service call would, so that the
    // connection outlives the session's close message.
    s.leave = [left = left, kept = kept](Participant p) -> base::Task<void> {
      *left = true;
      *kept = std::move(p);
      // Makes the lambda a coroutine, which it must be to return a Task without awaiting anything.
      co_return;
    };
    // The lambda captures nothing and takes its data as parameters because parameters are moved
    // into the coroutine's frame. Captures would live in the temporary closure, which is gone at
    // the end of this statement while the coroutine still runs.
    task = rt.spawn([](SeamlessSession s, decltype(result) out) -> base::Task<void> {
      out->emplace(co_await run_seamless_session(std::move(s)));
    }(std::move(s), result));
  }

  // Accepts every channel the session opened so far.
  void accept_all() {
    // try_recv does not wait, so the session must first run until it has opened what it is going
    // to open.
    rt.run_until_idle();
    while (auto incoming = agent_relay.incoming.try_recv()) {
      auto label = incoming->channel_type();
      opened.push_back(label);
      channels[label] = std::move(*incoming->accept());
    }
  }

  // Takes the next message of the channel, whatever its place in the test, so calls must follow
  // the order in which the session sends. Three layers have to hold a value before there is a
  // message: the run, the decoding and the optional inside it.
  template <typename M>
  M receive(const std::string& label) {
    auto got = rt.run(transport::receive_decoded<M>(channels.at(label).receiver()));
    EXPECT_TRUE(got && *got && **got) << label;
    return ***got;
  }

  // A failed assertion here returns from this helper only; the calling test goes on, marked as
  // failed.
  template <typename M>
  void send(const std::string& label, const M& message) {
    ASSERT_TRUE(*rt.run(transport::send_message(channels.at(label).sender(), message)));
  }

  // Answers the session's hello, offering `types`.
  void greet(std::vector<std::string> types, bool read_only = false) {
    // Run twice on purpose: this first pass picks up the session channel, the sole one open before
    // the hello is answered, and the pass at the end picks up those opened because of the offer.
    accept_all();
    (void)receive<sv1::ClientMessage>("marquen.norla.session.v1");
    sv1::ServerMessage hello;
    hello.set_server_hello(sv1::ServerHello{.channel_types = std::move(types), .read_only = read_only,
                                            .participant_id = 42});
    send("marquen.norla.session.v1", hello);
    accept_all();
  }

  // Returns copies in the order of arrival, so a test can look at them without holding the lock
  // while the session goes on reporting.
  template <typename E>
  std::vector<E> events_of() {
    std::lock_guard lock(*mu);
    std::vector<E> out;
    for (auto& e : *events) {
      // get_if gives null for an event of another kind, which is how those are passed over.
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // Waits until the session task is over and moves its result out, so it is good for one call per
  // fixture. The test must already have caused the end, or there is nothing to wait for.
  base::Result<void, SessionError> finish() {
    EXPECT_TRUE(rt.run(task.join()));
    return std::move(**result);
  }
};

// Display and window are offered but draw is not, and one missing channel is enough to refuse the
// session as a whole.
TEST(SeamlessSession, WithoutTheDrawChannelEndsBeforeOpeningAnyChannel) {
  SessionFixture f;
  f.greet({"marquen.norla.virtualdesktop.display.v1", "marquen.norla.virtualdesktop.window.v1"});
  auto r = f.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the session offers no seamless desktop");
  // Accepts once more after the end, so that a channel opened just before the failure would show
  // up in the list too.
  f.accept_all();
  EXPECT_EQ(f.opened, std::vector<std::string>{"marquen.norla.session.v1"});
  EXPECT_TRUE(f.events_of<seamless_event::SessionReady>().empty());
}

TEST(SeamlessSession, SetUpSendsBothHellosOpensTheOfferedChannelsAndAnnouncesTheSession) {
  SessionFixture f;
  f.greet(kFullDesktop);
  // Cursor comes before window although it is offered after draw and input: the order is the
  // session's own, not that of the offer.
  EXPECT_EQ(f.opened, (std::vector<std::string>{
                          "marquen.norla.session.v1", "marquen.norla.virtualdesktop.display.v1",
                          "marquen.norla.virtualdesktop.cursor.v1", "marquen.norla.virtualdesktop.window.v1",
                          "marquen.norla.virtualdesktop.draw.v1", "marquen.norla.virtualdesktop.input.v1",
                          "marquen.norla.virtualdesktop.application.v1.ApplicationService"}));

  // Read as raw bytes, not decoded, so that the hello is pinned to its exact encoding.
  auto draw_hello = f.rt.run(f.channels.at("marquen.norla.virtualdesktop.draw.v1").receive_message());
  ASSERT_TRUE(draw_hello && *draw_hello && **draw_hello);
  const std::vector<std::uint8_t> expected{0x0A, 0x06, 0x0A, 0x04, 0x06, 0x04, 0x05, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>((***draw_hello).begin(), (***draw_hello).end()), expected);

  auto window_hello = f.receive<wv1::ClientMessage>("marquen.norla.virtualdesktop.window.v1");
  ASSERT_TRUE(window_hello.client_hello());
  EXPECT_TRUE(window_hello.client_hello()->native_windows);

  // Exactly one announcement is expected, and it carries the read-only flag of the server hello.
  auto ready = f.events_of<seamless_event::SessionReady>();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_FALSE(ready[0].read_only);
  EXPECT_EQ(f.neighbours->calls, (std::vector<std::string>{"start_port_forwarding", "start_file_transfers",
                                                           "open_drag_channel", "open_remote_tray"}));
}

// The offer is the full one, input included, so what is missing here is missing because of the
// read-only flag alone.
TEST(SeamlessSession, AReadOnlyParticipantGetsNoInputAndNeverDrives) {
  SessionFixture f;
  f.greet(kFullDesktop, /*read_only=*/true);
  EXPECT_FALSE(f.channels.contains("marquen.norla.virtualdesktop.input.v1"));
  // Compared with the writable session, file transfers and the drag channel are left out, while
  // port forwarding and the tray are still set up.
  EXPECT_EQ(f.neighbours->calls, (std::vector<std::string>{"start_port_forwarding", "open_remote_tray"}));
  sv1::ServerMessage list;
  // Names the session's own id, 42, as the driver. A writable participant could take that as
  // driving; this one must still report false.
  list.set_participant_list(sv1::ParticipantList{.participants = {}, .driver_participant_id = 42});
  f.send("marquen.norla.session.v1", list);
  f.rt.run_until_idle();
  auto driving = f.events_of<seamless_event::Driving>();
  ASSERT_EQ(driving.size(), 1u);
  EXPECT_FALSE(driving[0].driving);
  EXPECT_TRUE(f.events_of<seamless_event::SessionReady>().at(0).read_only);
}

// An agent that never closes its prompts cannot grow the session's table
// of them without end: past the open limit a new prompt is not shown, and
// once one closes the next is.
TEST(SeamlessSession, OpenPrivilegePromptsAreBounded) {
  namespace pv1 = ::marquen::norla::privilege::v1;
  SessionFixture f;
  const std::string privilege(norla::proto::privilege::kChannelType);
  auto types = kFullDesktop;
  types.push_back(privilege);
  f.greet(types);
  auto prompt = [&](std::string id) {
    pv1::PrivilegeRequest request;
    request.request_id = std::move(id);
    pv1::ServerMessage m;
    // The request travels as encoded bytes inside the prompt message, so it is encoded here before
    // the outer message is.
    m.set_privilege_prompt().request = request.encode();
    f.send(privilege, m);
  };
  // Five more than the limit: the ids from r0 up to the limit are shown and the last five are not.
  for (std::size_t i = 0; i < kMaxOpenPrompts + 5; ++i) prompt("r" + std::to_string(i));
  prompt("r0");  // an open prompt again: still taken
  f.rt.run_until_idle();
  // The limit's worth of first prompts plus the repeated r0, which takes no new place in the table
  // and so passes even when it is full.
  EXPECT_EQ(f.events_of<seamless_event::PrivilegeRequest>().size(), kMaxOpenPrompts + 1);

  pv1::ServerMessage closed;
  // Closing r1 frees one place, and the prompt sent next takes it. That makes one event more than
  // before, two above the limit.
  closed.set_privilege_request_closed().request_id = "r1";
  f.send(privilege, closed);
  prompt("late");
  f.rt.run_until_idle();
  auto shown = f.events_of<seamless_event::PrivilegeRequest>();
  ASSERT_EQ(shown.size(), kMaxOpenPrompts + 2);
  EXPECT_EQ(shown.back().request.request_id, "late");
}

// A burst of motions one millisecond apart leaves as at most one datagram per
// 16 ms: the first at once, then the newest held one at each mark.
TEST(SeamlessSession, PointerMotionsPassTheSixteenMillisecondGate) {
  SessionFixture f;
  f.greet(kFullDesktop);
  auto& input = f.channels.at("marquen.norla.virtualdesktop.input.v1");
  std::vector<std::pair<base::Clock::time_point, iv1::PointerMotion>> received;
  // Notes the virtual time of arrival next to each motion, which the gap check below needs. The
  // references point to locals of this test, so the reader has to be stopped before they go.
  auto reader = f.rt.spawn([](transport::Channel& ch, TestRuntime& rt, decltype(received)& out) -> base::Task<void> {
    while (auto d = co_await ch.receive_datagram()) {
      out.emplace_back(rt.clock().now(), *iv1::PointerMotion::decode(*d));
    }
  }(input, f.rt, received));

  const auto start = f.rt.clock().now();
  // Sequence number and x both equal i, one motion per millisecond, so the burst lasts 40 ms of
  // virtual time.
  for (std::uint64_t i = 1; i <= 40; ++i) {
    iv1::ClientMessage m;
    m.set_motion(iv1::PointerMotion{.input_seq = i, .window_id = 9, .x = static_cast<std::int32_t>(i), .y = 0});
    f.host.send_now(host_event::Input{m});
    f.rt.advance(std::chrono::milliseconds(1));
  }
  // Long enough for the next mark after the burst, so that the motion still held then gets out.
  f.rt.advance(std::chrono::milliseconds(50));

  ASSERT_GE(received.size(), 3u);
  // Integer division gives 2, so the bound is 4: one motion at the start and one at each of the
  // marks near 16, 32 and 48 ms.
  EXPECT_LE(received.size(), 40u / 16 + 2);
  EXPECT_EQ(received.front().second.input_seq, 1u);
  EXPECT_EQ(received.back().second.input_seq, 40u);  // the newest survives
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_GE(received[i].first - received[i - 1].first, std::chrono::milliseconds(16));
  }
  // The gate must not delay a motion that comes after a pause; waiting for a first mark would put
  // 16 ms on it.
  EXPECT_LT(received.front().first - start, std::chrono::milliseconds(2));
  // The reader would otherwise go on waiting for a datagram while the locals it refers to are
  // destroyed.
  reader.stop();
}

TEST(SeamlessSession, OrderedInputCancelsAHeldMotionAndCarriesTheClipboardSequence) {
  SessionFixture f;
  auto clipboard = std::make_shared<testing::FakeClipboardLink>();
  // The sequence the session is expected to put on the next key, so that the agent can relate the
  // key to that clipboard offer.
  clipboard->unanswered = 7;
  f.neighbours->clipboard = clipboard;
  auto types = kFullDesktop;
  types.push_back("marquen.norla.virtualdesktop.datatransfer.v1.clipboard");
  types.push_back("marquen.norla.virtualdesktop.datatransfer.v1.data");
  f.greet(types);
  auto& input = f.channels.at("marquen.norla.virtualdesktop.input.v1");

  iv1::ClientMessage motion;
  motion.set_motion(iv1::PointerMotion{.input_seq = 40, .window_id = 9});
  // The gate is open, so motion 40 leaves at once and starts the 16 ms in which the next one is
  // held.
  f.host.send_now(host_event::Input{motion});
  f.rt.advance(std::chrono::milliseconds(1));
  motion.motion()->input_seq = 41;  // held by the gate
  f.host.send_now(host_event::Input{motion});
  f.rt.advance(std::chrono::milliseconds(5));
  // Sent about 6 ms after the first motion, well before the mark at which 41 would have left.
  iv1::ClientMessage key;
  key.set_key(iv1::KeyInput{.input_seq = 42, .pressed = true, .keysym = 97, .key = "KeyA", .window_id = 9});
  f.host.send_now(host_event::Input{key});
  // Runs past that mark: if the key had not cancelled motion 41, it would now be in the datagram
  // queue.
  f.rt.advance(std::chrono::milliseconds(30));

  auto got = f.receive<iv1::ClientMessage>("marquen.norla.virtualdesktop.input.v1");
  ASSERT_TRUE(got.key());
  EXPECT_EQ(got.key()->clipboard_sequence, std::optional<std::uint64_t>(7));
  // Only the first motion left; the held one died with the key.
  auto first = f.rt.run(input.receive_datagram());
  ASSERT_TRUE(*first);
  EXPECT_EQ(iv1::PointerMotion::decode(**first)->input_seq, 40u);

  motion.motion()->input_seq = 43;
  f.host.send_now(host_event::Input{motion});
  f.rt.advance(std::chrono::milliseconds(30));
  auto after = f.rt.run(input.receive_datagram());
  ASSERT_TRUE(*after);
  // The test leaves this field unset. The session fills it with the number of the last ordered
  // input, the key 42, because datagrams and the ordered channel can overtake one another.
  EXPECT_EQ(iv1::PointerMotion::decode(**after)->ordered_input_seq, 42u);
}

TEST(SeamlessSession, ClipboardNoticesBecomeAccessChangesAndLeasedOffersWithinThePermissions) {
  SessionFixture f;
  f.neighbours->clipboard = std::make_shared<testing::FakeClipboardLink>();
  auto types = kFullDesktop;
  types.push_back("marquen.norla.virtualdesktop.datatransfer.v1.clipboard");
  types.push_back("marquen.norla.virtualdesktop.datatransfer.v1.data");
  f.greet(types);
  // The test speaks for the clipboard service here: what it sends into this queue reaches the
  // session as notices.
  auto& notices = f.neighbours->clipboard_events;
  // Pairs of read and write permission, in the order the session reported them.
  auto access = [&] {
    std::vector<std::pair<bool, bool>> out;
    for (auto& a : f.events_of<seamless_event::ClipboardAccess>()) out.emplace_back(a.read_allowed, a.write_allowed);
    return out;
  };
  auto offer = [](std::uint64_t sequence) {
    return PreparedClipboard{{DataLease(), sequence}, {"text/plain"}, nullptr};
  };

  // Reading not allowed yet: the offer goes nowhere and its lease ends.
  auto early = offer(1);
  // Sent before any permission notice, so it meets the state in which reading is not allowed.
  notices.send_now(early);
  notices.send_now(ClipboardPermissions{true, true});
  notices.send_now(ClipboardPermissions{true, true});  // no change, no event
  f.rt.run_until_idle();
  // The test's copy sees the end of the lease because copies of a lease share one state.
  EXPECT_FALSE(early.offer.lease.is_active());
  EXPECT_EQ(access(), (std::vector<std::pair<bool, bool>>{{true, true}}));

  auto current = offer(2);
  notices.send_now(current);
  f.rt.run_until_idle();
  // One offer yields two events, one with the lease and sequence and one with the prepared
  // content; both are checked.
  auto leased = f.events_of<seamless_event::ClipboardOfferEvent>();
  auto ready = f.events_of<seamless_event::ClipboardEvent>();
  ASSERT_EQ(leased.size(), 1u);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(leased[0].offer.sequence, 2u);
  EXPECT_TRUE(leased[0].offer.lease == current.offer.lease);
  EXPECT_EQ(ready[0].prepared.mime_types, std::vector<std::string>{"text/plain"});

  // Losing the right to read ends the reads of what was offered.
  notices.send_now(ClipboardPermissions{false, true});
  // The end of the channel takes the remaining right to write as well, which gives the third
  // access change, false and false.
  notices.send_now(ClipboardChannelEnded{});
  f.rt.run_until_idle();
  EXPECT_FALSE(current.offer.lease.is_active());
  // Four notices about access became three events, since the repeated grant changed nothing.
  EXPECT_EQ(access(), (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, false}}));
  EXPECT_EQ(f.events_of<seamless_event::ClipboardOfferEvent>().size(), 1u);
}

TEST(SeamlessSession, ALaunchWithoutAnAnswerFailsAfterFortyFiveSecondsOfVirtualTime) {
  SessionFixture f;
  f.greet(kFullDesktop);
  f.host.send_now(host_event::LaunchApplication{"org.example.Editor.desktop"});
  // The service's channel was accepted but gets no reply. At 44.9 s nothing may be reported; the
  // next step of 0.2 s crosses the 45 s limit.
  f.rt.advance(std::chrono::milliseconds(44'900));
  EXPECT_TRUE(f.events_of<seamless_event::ApplicationLaunched>().empty());
  f.rt.advance(std::chrono::milliseconds(200));
  auto launched = f.events_of<seamless_event::ApplicationLaunched>();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].desktop_file_id, "org.example.Editor.desktop");
  auto* failed = std::get_if<LaunchFailed>(&launched[0].outcome);
  ASSERT_TRUE(failed);
  // The whole text is pinned, the full method path included, because it is what the launch failure
  // says to its reader.
  EXPECT_EQ(failed->error.text(),
            "DeadlineExceeded DEADLINE_EXCEEDED: "
            "/marquen.norla.virtualdesktop.application.v1.ApplicationService/LaunchApplication");
}

TEST(SeamlessSession, ALaunchWithoutTheServiceIsAnsweredAtOnce) {
  SessionFixture f;
  f.greet({"marquen.norla.virtualdesktop.display.v1", "marquen.norla.virtualdesktop.window.v1",
           "marquen.norla.virtualdesktop.draw.v1"});
  f.host.send_now(host_event::LaunchApplication{"a.desktop"});
  // The clock is not advanced, so an answer that depended on the launch timeout would not be there
  // yet.
  f.rt.run_until_idle();
  auto launched = f.events_of<seamless_event::ApplicationLaunched>();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LaunchNotOffered>(launched[0].outcome));
}

TEST(SeamlessSession, ForwardingSettingsReachTheForwardingAndItsEventsComeBackUnchanged) {
  SessionFixture f;
  f.greet(kFullDesktop);
  forwarding_setting::Forwards wanted;
  wanted.specs.emplace_back().listen_endpoint = pfv1::Endpoint{"127.0.0.1", 8080};
  f.host.send_now(host_event::Forwarding{forwarding_setting::SshAgent{true}});
  f.host.send_now(host_event::Forwarding{wanted});
  f.rt.run_until_idle();
  // Both settings arrive whole and in the order in which the host sent them.
  EXPECT_EQ(f.neighbours->forwarding_settings,
            (std::vector<ForwardingSetting>{forwarding_setting::SshAgent{true}, wanted}));

  ASSERT_TRUE(f.neighbours->forwarding_events);
  // Calls the handler the session gave to the forwarding service directly. The notice is read
  // right after, without running the runtime, so the handler must pass it to the sink itself.
  f.neighbours->forwarding_events(PortForwardNotice{session_event::SshAgent{ssh_agent_event::Ready{"/run/a.sock"}}});
  auto notices = f.events_of<seamless_event::PortForward>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::get<session_event::SshAgent>(notices[0].notice.event).event,
            SshAgentEvent(ssh_agent_event::Ready{"/run/a.sock"}));
}

// The path to the machine is lost and a new one comes: the loss is told at
// once, what is typed meanwhile is dropped (releases go, so that no key stays
// down), and after the migration typing reaches the machine again.
TEST(SeamlessSession, InputTypedWhileThePathIsLostIsDroppedAndTheLossIsTold) {
  SessionFixture f;
  f.greet(kFullDesktop);
  // Goes idle after each key, so that the session has dealt with it under the path state of that
  // moment and not a later one.
  auto key = [&](std::uint64_t seq, bool pressed) {
    iv1::ClientMessage m;
    m.set_key(iv1::KeyInput{.input_seq = seq, .pressed = pressed, .keysym = 97, .key = "KeyA", .window_id = 9});
    f.host.send_now(host_event::Input{m});
    f.rt.run_until_idle();
  };
  auto reachability = [&] {
    std::vector<bool> out;
    for (const auto& r : f.events_of<seamless_event::Reachability>()) out.push_back(r.reachable);
    return out;
  };
  key(1, true);
  // Loses link 1, the one the fixture connected.
  f.client->path_lost(1);
  f.rt.run_until_idle();
  EXPECT_EQ(reachability(), std::vector<bool>{false});
  key(2, false);  // the release of the key pressed before
  // This press is dropped, yet its release, 4, still goes: a release is let through without asking
  // whether its press was.
  key(3, true);
  key(4, false);
  iv1::ClientMessage text;
  text.set_text(iv1::TextCommit{.input_seq = 5, .text = "x", .window_id = 9});
  f.host.send_now(host_event::Input{text});
  f.rt.run_until_idle();

  // Kept in a variable because the new link has to outlive the rest of the test.
  auto next = tt::LoopbackLink::connect(f.rt.executor(), f.client, f.agent, 2);
  ASSERT_TRUE(next);
  f.rt.run_until_idle();
  EXPECT_EQ(reachability(), (std::vector<bool>{false, true}));
  key(6, true);
  std::vector<std::uint64_t> arrived;
  for (int i = 0; i < 4; ++i) {
    auto got = f.receive<iv1::ClientMessage>("marquen.norla.virtualdesktop.input.v1");
    ASSERT_TRUE(got.key());
    arrived.push_back(got.key()->input_seq);
  }
  // Press 3 and text 5 are missing for good: they are not replayed after the migration. Releases 2
  // and 4 come in order between the first press and the one typed on the new link.
  EXPECT_EQ(arrived, (std::vector<std::uint64_t>{1, 2, 4, 6}));
}

TEST(SeamlessSession, TheHostGoingAwayClosesTheSessionAndLeaves) {
  SessionFixture f;
  f.greet(kFullDesktop);
  // Destroys the queue's sender; the session learns of the host's absence from the end of the
  // queue, not from an event.
  f.host = base::Sender<HostEvent>();
  ASSERT_TRUE(f.finish());
  EXPECT_TRUE(*f.left);
  auto bye = f.receive<sv1::ClientMessage>("marquen.norla.session.v1");
  ASSERT_TRUE(bye.close());
  EXPECT_EQ(bye.close()->reason, sv1::CloseReason::ClientExit);
  // A session that its own host left ends as a success without an Ended event.
  EXPECT_TRUE(f.events_of<seamless_event::Ended>().empty());
}

TEST(SeamlessSession, EndsByTheParticipantsEndOrAFailedReaderAndASessionCloseReplacesIt) {
  {
    SessionFixture f;
    f.greet(kFullDesktop);
    f.end->record_first(ParticipantEnd{"the connection closed: gone"});
    ASSERT_TRUE(f.finish());
    // The participant is already at its end, so there is nothing left to leave and the leave
    // function is not called.
    EXPECT_FALSE(*f.left);
    auto ended = f.events_of<seamless_event::Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end, SessionEnd::reason("the connection closed: gone"));
  }
  {
    SessionFixture f;
    f.greet(kFullDesktop);
    // A frame of two bytes that is no cursor ServerMessage: field 1 with a
    // varint wire type.
    std::vector<std::uint8_t> framed{0x02, 0x08, 0x01};
    // Written as a raw frame because a typed send could not produce a malformed message.
    ASSERT_TRUE(*f.rt.run(f.channels.at("marquen.norla.virtualdesktop.cursor.v1")
                              .write_frame(base::Bytes::copy_from(std::span<const std::uint8_t>(framed)))));
    ASSERT_TRUE(f.finish());
    auto ended = f.events_of<seamless_event::Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].end.form, SessionEnd::Form::reason);
    // Compares the beginning only; what follows is the decoder's own wording.
    EXPECT_TRUE(ended[0].end.text.starts_with(
        "marquen_norla::proto::marquen::norla::virtualdesktop::cursor::v1::ServerMessage channel: malformed message: "
        "failed to decode Protobuf message: "))
        << ended[0].end.text;
  }
}

// Window{5, 4x2}, a frame with one fill: canvas 5 is eight red pixels, the
// host hears CanvasesChanged [5] and the agent a completion through 1.
TEST(SeamlessSession, AFilledFrameReachesTheCanvasTheHostAndTheAgent) {
  namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;
  SessionFixture f;
  f.greet(kFullDesktop);
  // The window's record must come before the frame: a frame for a window without a record changes
  // no canvas, as the reopened-window test shows.
  wv1::ServerMessage window;
  window.set_window().window_id = 5;
  window.window()->geometry = ::marquen::norla::virtualdesktop::v1::Rectangle{0, 0, 4, 2};
  f.send("marquen.norla.virtualdesktop.window.v1", window);
  f.rt.run_until_idle();
  (void)f.rt.run(f.channels.at("marquen.norla.virtualdesktop.draw.v1").receive_message());  // the hello

  // The agent opens a channel for the frame, apart from the draw channel, on which the hello,
  // requests and completions travel.
  auto frame = f.agent->open_channel("marquen.norla.virtualdesktop.draw.v1.frame");
  ASSERT_TRUE(frame);
  auto send = [&](const drawv1::FrameMessage& m) { ASSERT_TRUE(*f.rt.run(transport::send_message(frame->sender(), m))); };
  drawv1::FrameMessage start;
  start.set_frame_start(drawv1::FrameStart{1, {drawv1::FrameReference{5, 0, 0}}});
  send(start);
  drawv1::FrameMessage fill;
  fill.set_window_draw(drawv1::WindowDraw{.frame_id = 1, .window_id = 5, .width = 4, .height = 2,
                                          .encoding = drawv1::Encoding::Fill, .fill_pixel = 0xFF0000FF});
  send(fill);
  drawv1::FrameMessage end;
  // Frame 1 with one draw, which matches the single fill sent; a count without its draws makes the
  // frame fail.
  end.set_frame_end(drawv1::FrameEnd{1, 1});
  send(end);
  // Polls in real time, at most 50 times 10 ms, because one idle pass need not mean that the
  // canvas is ready, and stops at the first report.
  for (int i = 0; i < 50 && f.events_of<seamless_event::CanvasesChanged>().empty(); ++i) {
    f.rt.run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto changed = f.events_of<seamless_event::CanvasesChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].window_ids, std::vector<std::uint64_t>{5});
  auto report = f.receive<drawv1::ClientMessage>("marquen.norla.virtualdesktop.draw.v1");
  ASSERT_TRUE(report.completion());
  EXPECT_EQ(report.completion()->completed_through, 1u);
}

// Frames of one window that keep failing: the first failure asks for a
// fresh frame at once, the next one only when the frame timer fires after
// the first gap, in virtual time.
TEST(SeamlessSession, AWindowWhoseFramesKeepFailingIsAskedForAgainAfterAGap) {
  namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;
  SessionFixture f;
  f.greet(kFullDesktop);
  wv1::ServerMessage window;
  window.set_window().window_id = 5;
  window.window()->geometry = ::marquen::norla::virtualdesktop::v1::Rectangle{0, 0, 4, 2};
  f.send("marquen.norla.virtualdesktop.window.v1", window);
  f.rt.run_until_idle();
  const std::string draw = "marquen.norla.virtualdesktop.draw.v1";
  (void)f.rt.run(f.channels.at(draw).receive_message());  // the hello

  std::vector<transport::Channel> frames;  // kept open: a closed channel fails its frame as well
  // A frame that announces a draw it never sends.
  auto failing = [&](std::uint64_t id) {
    auto frame = f.agent->open_channel("marquen.norla.virtualdesktop.draw.v1.frame");
    ASSERT_TRUE(frame);
    drawv1::FrameMessage start;
    start.set_frame_start(drawv1::FrameStart{id, {drawv1::FrameReference{5, 0, 0}}});
    drawv1::FrameMessage end;
    // Announces one draw although none was sent, which is what makes the frame fail.
    end.set_frame_end(drawv1::FrameEnd{id, 1});
    for (const auto& m : {start, end}) ASSERT_TRUE(*f.rt.run(transport::send_message(frame->sender(), m)));
    frames.push_back(std::move(*frame));
  };
  const auto t0 = f.rt.clock().now();
  failing(1);
  // The request goes out before the completion of the same frame, and receive takes messages in
  // order, so these two reads cannot be swapped.
  auto request = f.receive<drawv1::ClientMessage>(draw);
  ASSERT_TRUE(request.frame_request());
  EXPECT_EQ(request.frame_request()->window_id, 5u);
  // The clock has not moved, so the first request did not wait for a timer.
  EXPECT_EQ(f.rt.clock().now(), t0);
  EXPECT_TRUE(f.receive<drawv1::ClientMessage>(draw).completion());

  failing(2);
  // A failed frame is still completed. The completion coming first this time shows that the second
  // request was held back.
  EXPECT_TRUE(f.receive<drawv1::ClientMessage>(draw).completion()) << "no request at once";
  // Nothing advances the clock by hand: while this waits, the runtime moves virtual time on to the
  // next timer.
  request = f.receive<drawv1::ClientMessage>(draw);
  ASSERT_TRUE(request.frame_request());
  EXPECT_EQ(request.frame_request()->window_id, 5u);
  // The gap is counted from the first request, which was sent at t0, and is exact because the time
  // is virtual.
  EXPECT_EQ(f.rt.clock().now() - t0, FreshFramePacer::kFirstGap);
}

// A window closed and opened again under its id, whose new frame comes
// between the destroy and the new record: the record asks for a fresh frame.
TEST(SeamlessSession, AReopenedWindowWhoseFrameCameBeforeItsRecordIsAskedForAFreshFrame) {
  namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;
  SessionFixture f;
  f.greet(kFullDesktop);
  const std::string windows = "marquen.norla.virtualdesktop.window.v1", draw = "marquen.norla.virtualdesktop.draw.v1";
  wv1::ServerMessage record;
  record.set_window().window_id = 5;
  record.window()->geometry = ::marquen::norla::virtualdesktop::v1::Rectangle{0, 0, 4, 2};
  wv1::ServerMessage destroy;
  destroy.set_destroy().window_id = 5;
  // Record and destroy are both handled before the frame comes, so the session knows the id but
  // has no window for it.
  f.send(windows, record);
  f.send(windows, destroy);
  f.rt.run_until_idle();
  (void)f.rt.run(f.channels.at(draw).receive_message());  // the hello

  auto frame = f.agent->open_channel("marquen.norla.virtualdesktop.draw.v1.frame");
  ASSERT_TRUE(frame);
  drawv1::FrameMessage start;
  start.set_frame_start(drawv1::FrameStart{1, {drawv1::FrameReference{5, 0, 0}}});
  drawv1::FrameMessage fill;
  fill.set_window_draw(drawv1::WindowDraw{.frame_id = 1, .window_id = 5, .width = 4, .height = 2,
                                          .encoding = drawv1::Encoding::Fill, .fill_pixel = 0xFF0000FF});
  drawv1::FrameMessage end;
  end.set_frame_end(drawv1::FrameEnd{1, 1});
  for (const auto& m : {start, fill, end}) ASSERT_TRUE(*f.rt.run(transport::send_message(frame->sender(), m)));
  auto report = f.receive<drawv1::ClientMessage>(draw);
  // The frame counts as completed even though it had no window to draw into, so the agent is not
  // left waiting for it.
  ASSERT_TRUE(report.completion());
  EXPECT_TRUE(f.events_of<seamless_event::CanvasesChanged>().empty());

  // The same record again stands for the reopened window. Its content was in the frame that went
  // nowhere, so without a request the window would stay empty.
  f.send(windows, record);
  auto request = f.receive<drawv1::ClientMessage>(draw);
  ASSERT_TRUE(request.frame_request());
  EXPECT_EQ(request.frame_request()->window_id, 5u);
}

// A reader queues no more than its budget: the rest stays in the channel
// with its credit owed, and arrives as the loop takes what was queued.
TEST(SeamlessReaders, AReaderQueuesOnlyWhatItsBudgetHolds) {
  SessionFixture f;  // only for its connection pair
  // Opened by the test itself; the fixture's session gets no answer to its hello and so opens no
  // display channel of its own.
  auto client_side = f.client->open_channel("marquen.norla.virtualdesktop.display.v1");
  ASSERT_TRUE(client_side);
  f.accept_all();
  auto& agent_end = f.channels.at("marquen.norla.virtualdesktop.display.v1");
  // The queue has no bound, so whatever limits its length below must be the reader's budget.
  auto [tx, rx] = base::unbounded<LoopEvent>();
  // Room for two events that cost no more than the fixed charge.
  auto reader = f.rt.spawn(forward_server_messages(client_side->take_receiver(), std::move(tx), {},
                                                   ReaderKind::display, 2 * kReaderEventCharge));
  // A frame with an empty payload, so the size of the message adds nothing to the charge.
  const std::vector<std::uint8_t> empty_message{0x00};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(*f.rt.run(agent_end.write_frame(base::Bytes::copy_from(std::span<const std::uint8_t>(empty_message)))));
  }
  f.rt.run_until_idle();
  // Ten frames are waiting but two are queued; the other eight stay in the channel.
  EXPECT_EQ(rx.size(), 2u);
  std::size_t taken = 0;
  // Taking an event gives its share of the budget back, and the idle pass then lets the reader
  // queue the next. Getting to ten shows that no frame is lost, and the check inside that the
  // limit holds all the way.
  while (taken < 10) {
    f.rt.run_until_idle();
    auto e = rx.try_recv();
    ASSERT_TRUE(e) << taken;
    ++taken;
    EXPECT_LE(rx.size(), 2u);
  }
  reader.stop();
}

}  // namespace
}  // namespace desktop::session
