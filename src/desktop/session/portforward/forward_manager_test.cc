// The forward manager and its calls against the agent stand-in: what is
// created, deleted and reported as the wanted list changes, and how failed
// creations reach the session's owner.

#include "desktop/session/portforward/forward_manager.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "desktop/session/portforward/forward_calls.h"
#include "desktop/session/portforward/testing_fixture.h"

namespace desktop::session {
namespace {

using namespace std::chrono_literals;
using base::testing::TestRuntime;
using testing::AgentRecord;
using testing::ForwardingPair;
using testing::make_spec;
using D = pfv1::ForwardDirection;
using P = pfv1::ForwardProtocol;
namespace rpc = virtualdesktop::rpc;
namespace asio = boost::asio;

// Keeps the failures in the order they were raised and passes over every other kind of event.
std::vector<ForwardFailure> failures(const std::vector<SessionEvent>& events) {
  std::vector<ForwardFailure> out;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<session_event::ForwardFailed>(&e)) out.push_back(f->failure);
  }
  return out;
}

// A failed creation leaves no table entry, so the second copy of the spec is not skipped as a
// duplicate: the list {spec, spec} must give two create calls and two failures, whichever way the
// call fails.
TEST(ForwardManager, AFailedCreateIsReportedForEachCopyAndTriedAgainOnlyOnTheNextList) {
  struct Case {
    const char* name;
    testing::AgentOptions options;
    rpc::RpcError expected;
  } cases[] = {
      {"no forward in the answer", {.answer_without_forward = true},
       rpc::RpcError::make(rpc::RpcCode::Internal, "", "the session answered without a forward")},
      {"an error answer",
       {.refuse_create = rpc::RpcError::make(rpc::RpcCode::PermissionDenied, "FORWARD_DENIED", "not here")},
       rpc::RpcError::make(rpc::RpcCode::PermissionDenied, "FORWARD_DENIED", "not here")},
      {"no answer", {.answer_create = false},
       rpc::RpcError::make(rpc::RpcCode::DeadlineExceeded, "DEADLINE_EXCEEDED",
                           "/marquen.norla.portforward.v1.PortForwardService/CreateForward")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    ForwardingPair pair(rt, c.options);
    auto spec = make_spec(D::Remote, P::Tcp, "127.0.0.1", 0, "127.0.0.1", 9);
    pair.forwarding->set_wanted({spec, spec});
    // Creations run one at a time, so the second call starts only when the first has ended. In the
    // case without an answer each advance has to carry one call past its deadline.
    rt.advance(46s);
    rt.advance(46s);
    auto got = failures(pair.events());
    ASSERT_EQ(got.size(), 2u);
    for (const auto& f : got) {
      EXPECT_EQ(f.error.code, c.expected.code);
      EXPECT_EQ(f.error.reason, c.expected.reason);
      EXPECT_EQ(f.error.message, c.expected.message);
      EXPECT_EQ(f.spec, spec);
    }
    // The list stays the same during this time, so the count of creates must stay at two.
    rt.advance(200s);
    EXPECT_EQ(pair.agent_side->record().creates.size(), 2u) << "no timer retries";
    // The spec has no entry after its failures, so the new list makes the manager ask a third
    // time.
    pair.forwarding->set_wanted({spec});
    rt.advance(46s);
    EXPECT_EQ(pair.agent_side->record().creates.size(), 3u);
    // The manager changes the table under this mutex, so the test holds it while reading too.
    std::lock_guard lock(pair.forwarding->shared()->mu);
    EXPECT_TRUE(pair.forwarding->shared()->forwards.empty());
  }
}

// The list {a, b, a} yields two forwards, since the second a finds the first one's entry. Changing
// the target port of a from 9 to 10 then costs one delete and one create, while b is left alone.
TEST(ForwardManager, FollowsTheListDeletingBeforeCreatingAndPassesOnTheMachinesUpdates) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  auto a = make_spec(D::Remote, P::Tcp, "127.0.0.1", 0, "127.0.0.1", 9);
  auto b = make_spec(D::Remote, P::Udp, "127.0.0.1", 0, "127.0.0.1", 9);
  pair.forwarding->set_wanted({a, b, a});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.forwards.size() == 2; }));
  // Both events are expected to be updates coming from the agent, with no failure among them.
  ASSERT_TRUE(pair.wait_events([](const auto& e) { return e.size() == 2; }));
  for (const auto& e : pair.events()) {
    ASSERT_TRUE(std::holds_alternative<session_event::ForwardUpdated>(e));
  }
  EXPECT_EQ(std::get<session_event::ForwardUpdated>(pair.events()[0]).forward, pair.agent_side->record().forwards[0]);

  // Asks for nothing new, so it must cause no call, whether the manager handles it or goes
  // straight to the list that follows.
  pair.forwarding->set_wanted({a, b});
  auto moved = a;
  moved.target_endpoint->port = 10;
  pair.forwarding->set_wanted({moved, b});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.creates.size() == 3; }));
  const auto r = pair.agent_side->record();
  // The calls must come in this order: two creates for the first list, then the delete of the old
  // a ahead of the create of its moved form.
  EXPECT_EQ(r.methods, (std::vector<std::string>{"CreateForward", "CreateForward", "DeleteForward", "CreateForward"}));
  // The agent gave the first a id 1 and b id 2, so the moved forward is looked up under 3 below.
  EXPECT_EQ(r.deletes, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(r.creates.back(), moved);
  std::lock_guard lock(pair.forwarding->shared()->mu);
  EXPECT_EQ(pair.forwarding->shared()->forwards.size(), 2u);
  EXPECT_EQ(pair.forwarding->shared()->forwards.at(3).spec, moved);
}

// The agent answers each create with id 5, so the entry of b overwrites that of a. This destroys
// the stop sender of a, though a is still in the wanted list.
TEST(ForwardManager, AnAnswerWithAnIdInUseReplacesTheEntryAndEndsTheOldForward) {
  TestRuntime rt;
  ForwardingPair pair(rt, {.fixed_forward_id = 5});
  auto a = make_spec(D::Remote, P::Tcp, "127.0.0.1", 0, "127.0.0.1", 9);
  auto b = make_spec(D::Remote, P::Tcp, "127.0.0.1", 0, "127.0.0.1", 10);
  pair.forwarding->set_wanted({a});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.forwards.size() == 1; }));
  // Must be looked up before the second list is set, because afterwards id 5 leads to the entry of
  // b.
  auto old = lookup_remote_target(*pair.forwarding->shared(), 5, P::Tcp);
  ASSERT_TRUE(old);
  auto ended = rt.spawn(forward_stopped(old->stop));
  pair.forwarding->set_wanted({a, b});
  // Counts the agent's own record of forwards, which reaches two although the manager's table
  // holds a single entry for id 5.
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.forwards.size() == 2; }));
  // The agent's record can be ahead of the manager, which still has to receive the answer and
  // replace the entry.
  rt.run_until_idle();
  EXPECT_TRUE(ended.is_finished());
  std::lock_guard lock(pair.forwarding->shared()->mu);
  EXPECT_EQ(pair.forwarding->shared()->forwards.at(5).spec, b);
}

// The manager creates in list order and awaits each report before it goes on, so reports[i]
// belongs to the i-th spec of the list.
TEST(ForwardManager, LocalListenersAreReportedWithTheirRealPortOrTheirFailure) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  // Binds a port picked by the system and listens on it for the whole test, so the in_use spec
  // runs into a port already taken.
  asio::ip::tcp::acceptor taken(rt.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto taken_port = taken.local_endpoint().port();
  auto tcp0 = make_spec(D::Local, P::Tcp, "127.0.0.1", 0, "127.0.0.1", 9);
  auto udp0 = make_spec(D::Local, P::Udp, "127.0.0.1", 0, "127.0.0.1", 9);
  // A host name is no address literal, so bind_listener gives up before it opens a socket and port
  // 8080 is never touched.
  auto named = make_spec(D::Local, P::Tcp, "localhost", 8080, "127.0.0.1", 9);
  auto in_use = make_spec(D::Local, P::Tcp, "127.0.0.1", taken_port, "127.0.0.1", 9);
  pair.forwarding->set_wanted({tcp0, udp0, named, in_use});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 4; }));
  auto reports = pair.agent_side->record().reports;
  for (int i : {0, 1}) {
    ASSERT_TRUE(reports[i].bound_endpoint) << i;
    EXPECT_FALSE(reports[i].error);
    EXPECT_EQ(reports[i].bound_endpoint->address, "127.0.0.1");
    // The specs asked for port 0, so a nonzero port shows that it was read back from the bound
    // socket.
    EXPECT_NE(reports[i].bound_endpoint->port, 0u);
  }
  asio::ip::tcp::socket probe(rt.executor());
  boost::system::error_code ec;
  // Connects to the first TCP forward through the reported port only, which would fail if the
  // report named a port other than the listener's.
  probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(reports[0].bound_endpoint->port)}, ec);
  EXPECT_FALSE(ec) << "the reported port is the one listening";
  ASSERT_TRUE(reports[2].error);
  EXPECT_FALSE(reports[2].bound_endpoint);
  EXPECT_EQ(reports[2].error->code, 14);
  // The leading words are not part of the text made by listen_failure_not_literal; they are joined
  // to it on the way to the agent's record.
  EXPECT_EQ(reports[2].error->message, "this end could not listen: not an address literal");
  ASSERT_TRUE(reports[3].error);
  EXPECT_EQ(reports[3].error->code, 9);
  EXPECT_TRUE(failures(pair.events()).empty()) << "a listen failure is no create failure";

  // Leaves out only the host name spec. Its entry outlived the failed listen, so it is deleted at
  // the session like any other forward, under the id its report carried.
  pair.forwarding->set_wanted({tcp0, udp0, in_use});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return !r.deletes.empty(); }));
  EXPECT_EQ(pair.agent_side->record().deletes, (std::vector<std::uint64_t>{reports[2].forward_id}));
}

// Both calls return nothing, so the log is the only place their failure shows. The first
// expectation pins the whole line, with the error ahead of the forward id.
TEST(ForwardCalls, FailedDeletesAndReportsLeaveOneInfoEvent) {
  TestRuntime rt;
  base::testing::LogCapture log;
  auto [client, requests] = rpc::RpcClient::create();
  requests.close();  // the driver is gone: every call fails
  rt.run(call_delete_forward(client, 4));
  rt.run(call_report_listener(client, 4, listen_failure_not_literal()));
  EXPECT_EQ(log.with_message("a forward was not deleted"),
            (std::vector<std::string>{"INFO desktop_session::portforward a forward was not deleted "
                                      "error=Unavailable CONNECTION_LOST: connection lost forward_id=4"}));
  EXPECT_EQ(log.count("a listener was not reported"), 1u);
}

// One error for each outcome, and two for code 9; network_unreachable matches no branch and falls
// back to 14.
TEST(ForwardCalls, ListenFailuresMapToTheirCodes) {
  namespace errc = boost::system::errc;
  EXPECT_EQ(listen_failure(errc::make_error_code(errc::address_in_use)).code, 9);
  EXPECT_EQ(listen_failure(errc::make_error_code(errc::address_not_available)).code, 9);
  EXPECT_EQ(listen_failure(errc::make_error_code(errc::permission_denied)).code, 7);
  EXPECT_EQ(listen_failure(errc::make_error_code(errc::network_unreachable)).code, 14);
}

}  // namespace
}  // namespace desktop::session
