/*
 * Checks that a status gives back its hold and calls on_end once although end() is called twice,
 * and that one without a source ends too. A second holder makes the count visible: 2 while the
 * status lives, 1 after it ends, 0 after the test's own release. Waiters are registered before the
 * events and awaited after them, so a lost wake-up would show.
 */
#include "desktop/session/data/remote/files/remote_source_status.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace desktop::session::data::remote_files {
namespace {

TEST(RemoteSourceStatusTest, EndingReleasesTheSourceOnceAndTellsEveryone) {
  auto source = std::make_shared<HeldSource>();
  source->acquire();  // another holder
  int ended = 0;
  RemoteSourceStatus status([&] { ++ended; }, source);
  EXPECT_EQ(source->holders(), 2u);
  auto waiting = status.changed().register_waiter();

  status.set_flag(true);
  auto live = status.snapshot();
  EXPECT_FALSE(live.failure);  // no failure, whatever the flag says
  EXPECT_TRUE(live.flag);
  EXPECT_FALSE(live.ended);

  status.set_failure({"the drop failed", 7, true});
  status.end();
  status.end();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(source->holders(), 1u);
  auto after = status.snapshot();
  EXPECT_TRUE(after.ended);
  EXPECT_EQ(after.failure, (SourceFailure{"the drop failed", 7, true}));

  auto zero = source->released().register_waiter();
  source->release();
  EXPECT_EQ(source->holders(), 0u);
  // Both waits were registered before their wake-ups: they complete at once.
  base::asio::io_context io;
  int woken = 0;
  for (auto* r : {&waiting, &zero}) {
    // The lambda captures nothing: parameters live in the coroutine's frame, while captures would
    // go with the temporary lambda.
    base::asio::co_spawn(io, [](base::Notifier::Registration& reg, int& n) -> base::Task<void> {
      co_await reg.wait();
      ++n;
    }(*r, woken), base::asio::detached);
  }
  io.run();
  EXPECT_EQ(woken, 2);
}

TEST(RemoteSourceStatusTest, AStatusWithoutASourceStillEnds) {
  bool ended = false;
  RemoteSourceStatus status([&] { ended = true; }, nullptr);
  status.end();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(status.snapshot().ended);
}

}  // namespace
}  // namespace desktop::session::data::remote_files
