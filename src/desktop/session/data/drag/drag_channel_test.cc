/*
 * Plays the session's side of a drag channel by hand and checks what DragChannel makes of it. The
 * fixture accepts the channel that the client opened, sends server messages with say and reads the
 * client's with hear. Answers to source requests arrive through the sink given to open, while
 * reports on a running drag go to the status handed to accept_remote_drag. Hence the order the
 * tests keep: request, start, accept, then reports. The last test uses no channel and feeds
 * statuses straight into the wait for a drop.
 */
#include "desktop/session/data/drag/drag_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/session/data/testing/session_pair.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {
namespace {

namespace transport = virtualdesktop::transport;

// The sink captures this, so a Drags must stay where it was built. Members are destroyed in
// reverse order, so the fixture lets go of drag before the answers that the sink fills.
struct Drags : testing::SessionPair {
  std::vector<RemoteDragAnswer> answers;
  std::shared_ptr<DragChannel> drag;
  std::optional<transport::Channel> agent_side;

  Drags() {
    drag = *DragChannel::open(rt.executor(), client, {kDragChannelType}, false,
                              [this](RemoteDragAnswer a) { answers.push_back(std::move(a)); });
    run([](Drags& d) -> base::Task<void> {
      auto incoming = co_await d.agent_events.incoming.recv();
      if (auto accepted = incoming->accept()) d.agent_side.emplace(std::move(*accepted));
    }(*this));
  }
  void say(dtv1::DragServerMessage m) { ASSERT_TRUE(run(transport::send_message(agent_side->sender(), m))); }
  dtv1::DragClientMessage hear() {
    auto got = run(transport::receive_decoded<dtv1::DragClientMessage>(agent_side->receiver()));
    // A receive that fails or finds the channel ended yields an empty message, so the caller's
    // check for a part fails instead of a null being followed.
    return got && *got ? std::move(**got) : dtv1::DragClientMessage();
  }
  static dtv1::DragServerMessage start(std::uint64_t request, std::string drag_id, bool files = false) {
    dtv1::DragServerMessage m;
    auto& r = m.set_source_response();
    r.request_id = request;
    auto& s = r.set_start();
    s.drag_id = std::move(drag_id);
    // text/plain comes twice on purpose: three names go in, and the answer is expected to carry
    // two, in the order they first appeared.
    s.mime_types = {"text/plain", "image/png", "text/plain"};
    if (files) s.file_offer.emplace();
    return m;
  }
  bool registered(const std::string& id) {
    std::lock_guard lock(drag->state()->mu);
    return drag->state()->remote_drags.count(id) > 0;
  }
};

TEST(DragChannel, NotOfferedOpensNothing) {
  testing::SessionPair s;
  const auto before = s.client->channel_count();
  auto drag = DragChannel::open(s.rt.executor(), s.client, {"marquen.norla.session.v1"}, false, [](RemoteDragAnswer) {});
  // Two layers: the result carries no error, yet the pointer inside is null, which is how open
  // reports a channel type that was not offered.
  ASSERT_TRUE(drag);
  EXPECT_FALSE(*drag);
  EXPECT_EQ(s.client->channel_count(), before);
}

TEST(DragChannel, SourceRequestsAndTheirAnswers) {
  Drags d;
  ASSERT_TRUE(d.run(d.drag->request_drag_source(5, 77, 9)));
  auto request = d.hear();
  ASSERT_TRUE(request.source_request());
  EXPECT_EQ(request.source_request()->source_window_id, 77u);

  d.say(Drags::start(5, "d1"));
  d.say(Drags::start(5, "d1"));  // the request is no longer pending
  // Both starts reach the sink: the first uses up request 5, and the second comes back as an error
  // without disturbing d1, which stays registered.
  ASSERT_EQ(d.answers.size(), 2u);
  ASSERT_TRUE(d.answers[0].outcome);
  EXPECT_EQ(d.answers[0].outcome->mime_types, (std::vector<std::string>{"text/plain", "image/png"}));
  EXPECT_EQ(d.answers[1].outcome.error().message, "the source request is no longer current");
  EXPECT_TRUE(d.registered("d1"));

  // An error for a withdrawn request still reaches the sink.
  ASSERT_TRUE(d.run(d.drag->request_drag_source(6, 77, 10)));
  ASSERT_TRUE(d.run(d.drag->cancel_drag_source(6)));
  dtv1::DragServerMessage refused;
  refused.set_source_response().request_id = 6;
  refused.source_response()->set_error(new_status(Code::not_found, "no drag here"));
  d.say(refused);
  ASSERT_EQ(d.answers.size(), 3u);
  EXPECT_EQ(d.answers[2].outcome.error().message, "no drag here");

  // Files need a file offer of the session's transfers.
  ASSERT_TRUE(d.run(d.drag->request_drag_source(7, 77, 11)));
  d.say(Drags::start(7, "d2", true));
  ASSERT_EQ(d.answers.size(), 4u);
  EXPECT_EQ(d.answers[3].outcome.error().code, 9);
  EXPECT_EQ(d.answers[3].outcome.error().message, "the session offers no file transfers");
  EXPECT_FALSE(d.registered("d2"));
}

TEST(DragChannel, TheSessionsReportsOfARunningDrag) {
  Drags d;
  ASSERT_TRUE(d.run(d.drag->request_drag_source(5, 1, 1)));
  d.hear();
  d.say(Drags::start(5, "d1"));
  // A copy kept by the test; the cancel below is seen through it, so copies of a lease share one
  // state.
  DataLease lease = d.answers.at(0).outcome->lease;
  int changes = 0;
  auto status = std::make_shared<RemoteSourceStatus>([&] { ++changes; });
  EXPECT_TRUE(d.run(d.drag->accept_remote_drag("d1", status)));
  auto started = d.hear();
  ASSERT_TRUE(started.start_response());
  EXPECT_FALSE(started.start_response()->error);

  auto report = [&](std::uint64_t sequence, std::string target) {
    dtv1::DragServerMessage m;
    m.set_status() = {"d1", std::move(target), sequence, true, dtv1::DragAction::Copy, std::nullopt};
    d.say(m);
  };
  report(3, "t3");
  report(2, "t2");  // older: kept out, but still announced
  EXPECT_EQ(status->snapshot().target_id, "t3");
  EXPECT_EQ(status->snapshot().sequence, 3u);
  EXPECT_EQ(changes, 2);

  dtv1::DragServerMessage finish;
  finish.set_finish() = {"d1", "t3", true, dtv1::DragAction::Copy, std::nullopt};
  d.say(finish);
  EXPECT_EQ(status->snapshot().finish, 1);
  EXPECT_TRUE(d.registered("d1"));  // until the native side lets go

  dtv1::DragServerMessage cancel;
  cancel.set_cancel().drag_id = "d1";
  // Unlike the finish above, a cancel ends the status, makes the lease inactive and takes the id
  // out of the map.
  d.say(cancel);
  EXPECT_TRUE(status->snapshot().ended);
  EXPECT_FALSE(lease.is_active());
  EXPECT_FALSE(d.registered("d1"));

  // Accepting a drag that is gone tells the session nothing.
  auto late = std::make_shared<RemoteSourceStatus>(nullptr);
  EXPECT_FALSE(d.run(d.drag->accept_remote_drag("d1", late)));
  EXPECT_TRUE(late->snapshot().ended);
  // Refusing one that is gone still answers the session.
  ASSERT_TRUE(d.run(d.drag->refuse_remote_drag("d9")));
  // Messages are read in order, so finding the refusal of d9 here also proves that the late accept
  // sent nothing before it.
  auto refusal = d.hear();
  ASSERT_TRUE(refusal.start_response() && refusal.start_response()->error);
  EXPECT_EQ(refusal.start_response()->drag_id, "d9");
  EXPECT_EQ(refusal.start_response()->error->message, "the press ended before the drag came");
}

TEST(DragChannel, TheChannelsEndEndsEveryDrag) {
  Drags d;
  ASSERT_TRUE(d.run(d.drag->request_drag_source(5, 1, 1)));
  d.hear();
  d.say(Drags::start(5, "d1"));
  auto status = std::make_shared<RemoteSourceStatus>(nullptr);
  EXPECT_TRUE(d.run(d.drag->accept_remote_drag("d1", status)));
  d.hear();
  // A frame that is not a DragServerMessage ends the reader.
  ASSERT_TRUE(d.run(d.agent_side->write_frame(base::Bytes::from_vector({0x03, 0x0a, 0x05, 0x01}))));
  d.rt.run_until_idle();
  EXPECT_TRUE(status->snapshot().ended);
  EXPECT_FALSE(d.registered("d1"));
  EXPECT_TRUE(d.answers.at(0).outcome->lease.is_active());  // nothing else is undone
}

TEST(WaitDropAcceptance, FollowsTheSessionsAnswersForTheDrop) {
  auto drag_status = [](std::uint64_t sequence, std::string target, bool accepted) {
    return dtv1::DragStatus{"d", std::move(target), sequence, accepted, dtv1::DragAction::Copy, std::nullopt};
  };
  // Each case waits for the answer to target t at sequence 5. A refusal at 4 is older and is
  // passed over, 5 decides either way, and at 6 even an acceptance counts as not accepted. An
  // answer for target u decides nothing.
  struct Case {
    const char* name;
    std::vector<dtv1::DragStatus> answers;
    bool finish, cancel;
    DropAcceptance expected;
  } cases[] = {
      {"accepted at the drop", {drag_status(4, "t", false), drag_status(5, "t", true)}, false, false,
       DropAcceptance::accepted},
      {"refused at the drop", {drag_status(5, "t", false)}, false, false, DropAcceptance::not_accepted},
      {"a later sequence", {drag_status(6, "t", true)}, false, false, DropAcceptance::not_accepted},
      {"finished first", {}, true, false, DropAcceptance::not_accepted},
      {"another target until the lease ends", {drag_status(5, "u", true)}, false, true, DropAcceptance::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TestRuntime rt;
    DataLease lease;
    auto status = std::make_shared<RemoteSourceStatus>(nullptr);
    // Spawned and run until it waits before a status is recorded, so the cases test how it is
    // woken and not only its first look.
    auto wait = rt.spawn(wait_drop_acceptance(lease, status, "t", 5));
    rt.run_until_idle();
    for (const auto& a : c.answers) {
      status->record(a);
      // Lets the wait see each status by itself; recorded back to back, 4 and 5 could show it only
      // the latest.
      rt.run_until_idle();
    }
    if (c.finish) status->record_finish(true);
    rt.run_until_idle();
    if (c.cancel) {
      // Still waiting after the answer for u, so it is the lease's end that settles this case.
      EXPECT_FALSE(wait.is_finished());
      lease.cancel();
    }
    auto got = rt.run(wait.join(), base::testing::TestRuntime::Time::frozen);
    EXPECT_EQ(**got, c.expected);
  }
}

}  // namespace
}  // namespace desktop::session::data
