#include "virtualdesktop/peer/native_peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/testing/peer_pair.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using testing::is;
using E = PeerConnectionEvent;

class NativePeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NativeStack::start(NativeStackOptions{.use_loopback = true});
    ASSERT_TRUE(s) << s.error().text;
    stack_ = *s;
  }
  void TearDown() override {
    runtime_.shutdown(2s);
    stack_.reset();
  }

  template <typename T>
  T run(base::Task<T> t) {
    auto r = runtime_.block_on(std::move(t));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  base::Runtime runtime_{base::Runtime::Options{.workers = 3}};
  std::shared_ptr<NativeStack> stack_;
};

base::Task<std::optional<base::Bytes>> message_on(base::Receiver<E>& events, std::size_t lane) {
  auto e = co_await testing::next_event(
      events,
      [lane](const E& e) {
        auto* m = std::get_if<E::Message>(&e.kind);
        return (m && m->lane == lane) || is<E::Failed>(e);
      },
      10s);
  if (!e || !is<E::Message>(*e)) co_return std::nullopt;
  co_return std::get<E::Message>(e->kind).bytes;
}

TEST_F(NativePeerConnectionTest, LanesOpenAndCarryWholeMessages) {
  NativePeerConnector connector(stack_);
  auto pair = testing::connect_pair(runtime_.executor(), connector);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(run(testing::all_lanes_open(pair->offerer.events, 20s)));
  ASSERT_TRUE(run(testing::all_lanes_open(pair->answerer.events, 20s)));

  auto big = testing::pattern_bytes(kMaxLaneMessage, 1);
  EXPECT_EQ(pair->offerer.connection.send(kFirstBulkLane, big), true);
  auto got = run(message_on(pair->answerer.events, kFirstBulkLane));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

}  // namespace
}  // namespace virtualdesktop::peer
